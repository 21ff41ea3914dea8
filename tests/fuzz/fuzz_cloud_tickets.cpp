// What the cloud file worker takes from the service's replies before it sends or writes anything: the ticket rule
// for upload and download tickets, the checks of every download-ticket entry, and the "Upload-Offset" value.
#include "fuzz_driver.h"

#include "cloud/file_routines.h"
#include "cloud/result_name.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdlib>

using namespace zoravi;

// The second seed lists the same file twice, so its second entry is checked when the first one's
// name may already be taken. The bare number is for the offset parser.
ZORAVI_FUZZ_SEEDS(cloud_tickets)
{
    const QString id = QStringLiteral("0123456789abcdef0123456789abcdef");
    const QJsonObject upload { { "url", "https://files.zoravi.com:8443/v1/files/" + id },
                               { "ticket", "abcdefghijklmnopqrstuvwxyz0123456789_-." },
                               { "chunk_bytes", 1048576 },
                               { "input", QJsonObject { { "name", "a.tif" }, { "size", 12 }, { "sha256", QString(64, u'a') } } } };
    const QJsonObject download { { "name", "布料-separation.tif" },
                                 { "size", 4096 },
                                 { "sha256", QString(64, u'0') },
                                 { "url", "http://127.0.0.1:47800/api/desktop-images/files/" + id },
                                 { "ticket", QString(43, u'x') } };
    return {
        QJsonDocument(upload).toJson(QJsonDocument::Compact),
        QJsonDocument(QJsonObject { { "files", QJsonArray { download, download } } }).toJson(QJsonDocument::Compact),
        QByteArray(R"({"files":[{"name":"..","size":1e400,"sha256":7,"url":"https://u@x/?#","ticket":null}]})"),
        QByteArray("1048576"),
    };
}

ZORAVI_FUZZ_TARGET(cloud_tickets)(const std::uint8_t* data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const std::optional<qint64> offset = cloud::uploadOffsetValue(bytes);
    if (offset && *offset < 0)
        std::abort();
    // Input that is not a JSON object becomes an empty object here: the ticket checks still run on
    // it, while the loop over "files" has nothing to do.
    const QJsonObject object = QJsonDocument::fromJson(bytes).object();
    for (const cloud::CloudHosts& hosts : { cloud::CloudHosts { "api.zoravi.com", "files.zoravi.com", false },
                                            cloud::CloudHosts { {}, {}, true } }) {
        // Two host sets times two directions give four ticket checks for each input.
        for (const bool upload : { true, false }) {
            try {
                const QNetworkRequest request = cloud::ticketRequest(object, upload, hosts);
                // A refusal arrives as a thrown QString and is a normal outcome; an exception of
                // another type would end the run. A request that is returned must have a bare
                // address: one ending in "/?#" fails, because Qt reports a query and a fragment
                // even when both are empty.
                if (request.url().hasQuery() || request.url().hasFragment() || !request.url().userInfo().isEmpty())
                    std::abort();
            } catch (const QString&) {
            }
        }
    }
    // Names accepted so far, handed to each later check so that it can take them into account.
    QStringList saved;
    for (const QJsonValue& value : object.value(QLatin1String("files")).toArray()) {
        try {
            const cloud::ResultEntry entry = cloud::checkResultEntry(value.toObject(), saved);
            // An accepted entry has a size from 1 to the limit, a checksum of 64 characters and a
            // name that yields a path in the results folder; an empty path means the name was not
            // usable.
            if (entry.size < 1 || entry.size > cloud::MaxCloudFileBytes || entry.sha256.size() != 64
                || cloud::resultFilePath(QStringLiteral("/results"), entry.name).isEmpty())
                std::abort();
            // Reached only when the check did not throw, so a refused entry leaves no name behind
            // for the entries after it.
            saved.append(entry.name);
        } catch (const QString&) {
        }
    }
    return 0;
}
