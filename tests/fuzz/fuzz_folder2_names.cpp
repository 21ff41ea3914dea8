// The sender's ".names" cache of a folder2 source (the local name of every entry whose name travels mapped), as
// the reader loads it: only a cache whose every record maps back to its travelled path is taken, and a reader that
// opens reads to the announced size or fails, never past it.
#include "fuzz_driver.h"

#include "transfer/payload/file.h"
#include "transfer/payload/folder2_index.h"
#include "transfer/payload/folder2_reader.h"

#include <QDir>
#include <QFile>
#include <QHash>

#include <atomic>
#include <cstdlib>
#include <memory>

using namespace zoravi;

namespace {

// A folder with names Windows does not allow, prepared once; its ".names" cache is what the inputs replace.
const transfer::File& namesSource()
{
    static const transfer::File file = [] {
        qputenv("ZORAVI_TRANSFER_SETTINGS", fuzz::scratchPath(QStringLiteral("names-settings/transfer.ini")).toUtf8());
        const QString root = fuzz::scratchPath(QStringLiteral("names 12:30"));
        QDir().mkpath(root + QStringLiteral("/花:型/层<1>"));
        const QList<std::pair<QString, qint64>> files{{QStringLiteral("花:型/x?.tif"), 700},
                                                      {QStringLiteral("花:型/层<1>/con.txt"), 30},
                                                      {QStringLiteral("ok.txt"), 5}};
        for (const auto& [name, size] : files) {
            QFile out(root + QLatin1Char('/') + name);
            if (out.open(QIODevice::WriteOnly))
                out.write(QByteArray(size, 'q'));
        }
        return transfer::folder2::buildIndex(root, QStringLiteral("00112233445566778899aabbccddeef2"), 1,
                                             std::make_shared<std::atomic<bool>>(false), {});
    }();
    return file;
}

QString namesPath()
{
    return namesSource().manifest.chopped(5) + QStringLiteral(".names");
}

}  // namespace

ZORAVI_FUZZ_SEEDS(folder2_names)
{
    static const QByteArray built = fuzz::readFile(namesPath());
    return {built};
}

ZORAVI_FUZZ_TARGET(folder2_names)(const std::uint8_t* data, std::size_t size)
{
    const transfer::File& file = namesSource();
    if (!file.error.isEmpty())
        std::abort();
    static const QByteArray built = fuzz::readFile(namesPath());
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    QFile names(namesPath());
    if (!names.open(QIODevice::WriteOnly | QIODevice::Truncate) || names.write(bytes) != bytes.size())
        return 0;
    names.close();

    QHash<QString, QString> loaded;
    for (qint64 expected = 0; expected <= 4; ++expected)
        transfer::folder2::loadLocalNames(namesPath(), expected, loaded);

    {
        transfer::folder2::Reader reader(file, std::make_shared<std::atomic<bool>>(false));
        if (reader.isOpen()) {
            if (reader.size() != file.size)
                std::abort();
            QByteArray buffer(64 * 1024, Qt::Uninitialized);
            qint64 total = 0;
            for (;;) {
                const qint64 count = reader.read(buffer.data(), buffer.size());
                if (count <= 0)
                    break;
                total += count;
                if (total > file.size)
                    std::abort();
            }
        }
    }
    // The next input starts from the cache as built.
    QFile restore(namesPath());
    if (restore.open(QIODevice::WriteOnly | QIODevice::Truncate))
        restore.write(built);
    return 0;
}
