// The sender's record of a first-version folder source, as FolderInput loads it: the header block it carries
// must match the task, every listed entry is checked against the folder, and a device that opens reads to the end
// or fails, never past the announced size.
#include "fuzz_driver.h"

#include "platform/running_sha256.h"
#include "transfer/payload/file.h"
#include "transfer/payload/folder_index.h"
#include "transfer/payload/folder_input.h"

#include <QDir>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtEndian>

#include <cstdlib>
#include <memory>

using namespace zoravi;

namespace {

// The tree is built once per process, on the first call, and the seed and the target share it.
// Writing the files again would move their modification times away from those already recorded in
// a seed.
QString sourceFolder()
{
    static const QString path = [] {
        const QString root = fuzz::scratchPath(QStringLiteral("花型"));
        QDir().mkpath(root + QStringLiteral("/a/b"));
        QFile file(root + QStringLiteral("/a/x.tif"));
        // The 700 bytes here and the empty file below must agree with the sizes the seed lists for
        // these two paths.
        if (file.open(QIODevice::WriteOnly))
            file.write(QByteArray(700, 'q'));
        QFile empty(root + QStringLiteral("/a/b/空.txt"));
        if (empty.open(QIODevice::WriteOnly))
            empty.close();
        return root;
    }();
    return path;
}

// Milliseconds since the epoch, used for the entry times in the seed and for the folder's own time
// in the task.
qint64 modifiedMs(const QString& path)
{
    return QFileInfo(path).lastModified().toMSecsSinceEpoch();
}

}  // namespace

ZORAVI_FUZZ_SEEDS(folder_source)
{
    const QString root = sourceFolder();
    QJsonArray entries{QJsonObject{{QStringLiteral("p"), QStringLiteral("a")}, {QStringLiteral("d"), true}, {QStringLiteral("s"), 0}},
                       QJsonObject{{QStringLiteral("p"), QStringLiteral("a/b")}, {QStringLiteral("d"), true}, {QStringLiteral("s"), 0}},
                       QJsonObject{{QStringLiteral("p"), QStringLiteral("a/b/空.txt")}, {QStringLiteral("d"), false}, {QStringLiteral("s"), 0}},
                       QJsonObject{{QStringLiteral("p"), QStringLiteral("a/x.tif")}, {QStringLiteral("d"), false}, {QStringLiteral("s"), 700}}};
    const QByteArray json = QJsonDocument(QJsonObject{{QStringLiteral("version"), 1},
                                                      {QStringLiteral("root"), QStringLiteral("花型")},
                                                      {QStringLiteral("entries"), entries}})
                                .toJson(QJsonDocument::Compact);
    // The header block is an 8-byte tag, the JSON length as a big-endian 32-bit number at offset
    // 8, then the JSON from offset 12. A JSON of 300 bytes gives the length bytes 00 00 01 2C and
    // a block of 312 bytes.
    QByteArray block("ZVFOLD1\n");
    block.resize(12);
    qToBigEndian<quint32>(quint32(json.size()), block.data() + 8);
    block += json;
    QJsonObject times;
    // Keys are the same relative paths as the "p" values above. The root's own time is not among
    // them; the target puts it into the task.
    for (const QString& path : {QStringLiteral("a"), QStringLiteral("a/b"), QStringLiteral("a/b/空.txt"), QStringLiteral("a/x.tif")})
        times.insert(path, modifiedMs(root + QLatin1Char('/') + path));
    const QJsonObject record{{QStringLiteral("header"), QString::fromLatin1(block.toBase64())},
                             {QStringLiteral("source"), root},
                             {QStringLiteral("times"), times}};
    return {QJsonDocument(record).toJson(QJsonDocument::Compact)};
}

ZORAVI_FUZZ_TARGET(folder_source)(const std::uint8_t* data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const QString manifest = fuzz::scratchPath(QStringLiteral("record.json"));
    QFile record(manifest);
    if (!record.open(QIODevice::WriteOnly | QIODevice::Truncate) || record.write(bytes) != bytes.size())
        return 0;
    // Closing flushes the record to disk before FolderInput is given its path.
    record.close();

    // The task as the sender stored it: the header it claims, the total that header gives, the folder's time.
    const QJsonObject object = QJsonDocument::fromJson(bytes).object();
    // Input that is not a JSON object, or has no header string, ends up as an empty block here.
    const QByteArray block = QByteArray::fromBase64(object.value(QStringLiteral("header")).toString().toLatin1());
    transfer::FolderIndex claimed;
    if (!transfer::parseFolderIndex(block, claimed))
        return 0;
    transfer::File file;
    file.id = QStringLiteral("00112233445566778899aabbccddeeff");
    file.name = QStringLiteral("花型") + transfer::folderSourceSuffix;
    file.path = sourceFolder();
    file.manifest = manifest;
    // Digest and size both come from the input's own header, so a mutated header still agrees with
    // its task and the run can get on to the entries.
    file.sha256 = QString::fromLatin1(platform::RunningSha256::hash(block).toHex());
    file.size = claimed.total;
    file.modified = modifiedMs(file.path);

    transfer::FolderInput input(file, std::make_shared<std::atomic<bool>>(false));
    if (!input.isOpen())
        return 0;
    if (input.size() != file.size)
        std::abort();
    QByteArray buffer(64 * 1024, Qt::Uninitialized);
    qint64 total = 0;
    for (;;) {
        const qint64 count = input.read(buffer.data(), buffer.size());
        // A failure partway is an accepted outcome; only a clean end has to deliver every byte.
        // With a size of 1000, reads of 600 and -1 return quietly, while 600 and 0 abort below.
        if (count < 0)
            return 0;
        if (count == 0)
            break;
        total += count;
        // Checked after each read, so a device that never ends is stopped too.
        if (total > file.size)
            std::abort();
    }
    if (total != file.size)
        std::abort();
    return 0;
}
