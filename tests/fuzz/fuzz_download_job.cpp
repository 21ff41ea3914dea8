// The original-download service's replies as the download controller reads them: the grant of a result, the
// created session and the session's state, with the suggested file name cleaned and the file URL checked the
// way the transfer checks it.
#include "fuzz_driver.h"

#include "website/download_replies.h"
#include "website/download_transfer.h"
#include "website/result_records.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <cstdlib>

using namespace zoravi;

// Every input passes through all three readers, so the seeds need no tag saying which reply they
// are. The last one has the right keys with the wrong types, a number and a null.
ZORAVI_FUZZ_SEEDS(download_job)
{
    return {
        fuzz::compact({ { "download_id", "00112233445566778899aabbccddeeff" }, { "name", "花卉 <1>.tif" } }),
        fuzz::compact({ { "session_id", "fedcba9876543210fedcba9876543210" },
                        { "url", "/api/original-downloads/fedcba9876543210fedcba9876543210/file/"
                                 "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abcde" } }),
        fuzz::compact({ { "state", "fallback_ready" },
                        { "url", "https://files.zoravi-download.com:8443/v1/file/"
                                 "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abcde" } }),
        fuzz::compact({ { "download_id", 7 }, { "name", QJsonValue::Null } }),
    };
}

// Checks properties of the results instead of expected values, because a mutated reply has no
// known right answer. An abort is what marks a broken property.
ZORAVI_FUZZ_TARGET(download_job)(const std::uint8_t* data, std::size_t size)
{
    const QByteArray body(reinterpret_cast<const char*>(data), qsizetype(size));
    const website::DownloadGrant grant = website::readDownloadGrant(body, QStringLiteral("row.tif"));
    // An empty id stands for no usable grant and passes; anything else must be exactly 32 hex
    // digits.
    if (!grant.downloadId.isEmpty() && !website::isHexId(grant.downloadId, 32))
        std::abort();
    const QString name = website::cleanDownloadName(grant.name);
    // The limit counts UTF-8 bytes, not characters: 花卉 is two characters but six bytes. The suffix
    // " (9999)" takes seven, so a cleaned name may fill at most 248 of the 255.
    if (name.isEmpty() || name.contains(u'/') || name.contains(QChar(0)) || name.endsWith(u'.') || name.endsWith(u' ')
        || (name + QStringLiteral(" (9999)")).toUtf8().size() > 255)
        std::abort();
    if (website::numberedDownloadName(name, 9999).contains(u'/'))
        std::abort();

    const website::DownloadSession session = website::readDownloadSession(body);
    if (!session.sessionId.isEmpty() && !website::isHexId(session.sessionId, 32))
        std::abort();
    const website::DownloadSessionState state = website::readDownloadSessionState(body);
    const QUrl base(QStringLiteral("http://127.0.0.1:47800"));
    website::FileHosts hosts;
    hosts.downloadHost = QStringLiteral("files.zoravi-download.com");
    hosts.compiledInService = QUrl(QStringLiteral("https://api.zoravi.example"));
    for (const QString& url : { session.url, state.url }) {
        const QUrl resolved = base.resolved(QUrl(url, QUrl::TolerantMode));
        // The implication runs one way: a refused URL is always fine, but an accepted one must
        // carry no query, fragment or user info.
        if (website::OriginalFileTransfer::isAllowedUrl(resolved, base, hosts)
            && (resolved.hasQuery() || resolved.hasFragment() || !resolved.userInfo().isEmpty()))
            std::abort();
    }
    return 0;
}
