// The updater's records on disk, as start-up reads them before it may hand over: "active.json" (a release plus
// the "root" folder it points at, read by the hand-over's own reader) and an installed folder's "release.json"
// beside its kept envelope.
#include "fuzz_driver.h"

#include "update/handover.h"
#include "update/release.h"
#include "update/release_folder.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdlib>

using namespace zoravi;

ZORAVI_FUZZ_SEEDS(update_active)
{
    QJsonObject record {
        { "schema", 1 },
        { "platform", "windows-x64" },
        { "revision", 202612070343.0 },
        { "version", "V2.0" },
        { "sha256", QString(64, u'c') },
        { "exe_sha256", QString(64, u'd') },
        { "executable", "native/build/account-login/KorvexZoravi-2.exe" },
        { "bytes", 4096 },
        { "url", "http://127.0.0.1:47800/desktop-updates/zoravi-202612070343.zip" },
        { "notes", "" },
    };
    const QByteArray release = QJsonDocument(record).toJson(QJsonDocument::Indented);
    record.insert("root", "/home/u/.local/share/KorvexZoravi/updates/releases/202612070343-0123");
    return { release, QJsonDocument(record).toJson(QJsonDocument::Indented) };
}

ZORAVI_FUZZ_TARGET(update_active)(const std::uint8_t* data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const std::optional<update::Release> release = update::parseRelease(bytes);
    if (release) {
        // What the program writes from a record reads back as the same record.
        const std::optional<update::Release> again =
            update::parseRelease(QJsonDocument(update::releaseJson(*release)).toJson());
        if (!again || *again != *release)
            std::abort();
    }
    // What active.json points at: a release and its folder, or nothing at all.
    const std::optional<update::ActiveRelease> active = update::readActiveRelease(bytes);
    if (active) {
        if (!release || active->release != *release || active->root.isEmpty()
            || active->root != QJsonDocument::fromJson(bytes).object().value(QLatin1String("root")).toString())
            std::abort();
    }

    // As an installed folder's release.json: without a verified envelope beside it nothing is trusted.
    const QString folder = fuzz::scratchPath(QStringLiteral("release"));
    QDir().mkpath(folder);
    QFile file(folder + QStringLiteral("/release.json"));
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        file.write(bytes);
        file.close();
        if (update::verifiedReleaseOf(folder))
            std::abort();
        const std::optional<QByteArray> read = update::readSmallFile(file.fileName(), update::MaxReleaseJsonBytes);
        if (read && (*read != bytes.left(read->size()) || read->size() > update::MaxReleaseJsonBytes))
            std::abort();
    }
    return 0;
}
