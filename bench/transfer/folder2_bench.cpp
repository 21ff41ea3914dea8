// Folder2 payload: the index build over a large tree (default 200,000 files in 400 folders) beside
// `find -printf` listing names, sizes and times of the same tree, and a folder of small files (default 10,000)
// built, streamed through the reader and received through the writer beside `tar c | tar x` on the same disk, the
// two alternating run by run.
// Options: --files N, --small N, --dir DIR (default: a temporary folder), --runs N.
#include "bench_harness.h"

#include "transfer/payload/file.h"
#include "transfer/payload/folder2_index.h"
#include "transfer/payload/folder2_reader.h"
#include "transfer/payload/folder2_writer.h"
#include "transfer/payload/safe_paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cmath>
#include <cstdio>

using namespace zoravi;

namespace {

bool makeTree(const QString& root, int files, int perFolder, int bytes)
{
    QByteArray content(bytes, Qt::Uninitialized);
    for (int i = 0; i < bytes; ++i)
        content[i] = char(128 + int(90 * std::sin(i / 40.0)) + (i * 7919) % 5);
    for (int i = 0; i < files; ++i) {
        const QString folder = root + QStringLiteral("/d%1").arg(i / perFolder);
        if (i % perFolder == 0 && !QDir().mkpath(folder))
            return false;
        QFile file(folder + QStringLiteral("/pattern %1.tif").arg(i));
        if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
            return false;
    }
    return true;
}

QString quoted(const QString& path)
{
    QString text = path;
    return QLatin1Char('\'') + text.replace(QLatin1Char('\''), QStringLiteral("'\\''")) + QLatin1Char('\'');
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int runs = bench::runsFromArguments(argc, argv, 3);
    const int files = bench::intFromArguments(argc, argv, "--files", 200000);
    const int small = bench::intFromArguments(argc, argv, "--small", 10000);
    const QString base = bench::stringFromArguments(argc, argv, "--dir", QDir::tempPath());
    QTemporaryDir dir(base + QStringLiteral("/zoravi-folder2-bench-XXXXXX"));
    if (!dir.isValid()) {
        std::fprintf(stderr, "cannot create a folder in %s\n", qPrintable(base));
        return 1;
    }
    qputenv("ZORAVI_TRANSFER_SETTINGS", QFile::encodeName(dir.filePath(QStringLiteral("settings/transfer.ini"))));

    const QString large = dir.filePath(QStringLiteral("large"));
    if (!makeTree(large, files, 500, 0)) {
        std::fprintf(stderr, "cannot make the tree in %s\n", qPrintable(large));
        return 1;
    }
    std::printf("tree: %d files in %s\n", files, qPrintable(dir.path()));
    int id = 0;
    const auto taskId = [&id] { return QStringLiteral("%1").arg(++id, 32, 16, QLatin1Char('0')); };
    bool ok = true;
    const bench::Timing build = bench::timeRuns(runs, [&] {
        const transfer::File file = transfer::folder2::buildIndex(large, taskId(), 1, nullptr, {});
        ok = ok && file.error.isEmpty();
        transfer::removeFolderSource(file);
    });
    if (!ok) {
        std::fprintf(stderr, "the index build failed\n");
        return 1;
    }
    bench::report(QStringLiteral("folder2 index build %1 files").arg(files), build,
                  bench::timePeer(runs, bench::findTool(QStringLiteral("find")),
                                  {large, QStringLiteral("-printf"), QStringLiteral("%P %s %T@\\n")}),
                  QStringLiteral("find -printf"));

    // Small files: build, read the whole stream and receive it, all on the same disk.
    const QString smallTree = dir.filePath(QStringLiteral("small"));
    if (!makeTree(smallTree, small, 1000, 3000)) {
        std::fprintf(stderr, "cannot make the small files\n");
        return 1;
    }
    const QString receive = dir.filePath(QStringLiteral("receive"));
    const auto sendOnce = [&] {
        QDir(receive).removeRecursively();
        QDir().mkpath(receive);
        transfer::File file = transfer::folder2::buildIndex(smallTree, taskId(), 1, nullptr, {});
        file.secret = QByteArray(32, 'k');
        transfer::folder2::Reader reader(file, nullptr);
        transfer::folder2::Writer writer(file, receive, nullptr);
        qint64 offset = 0;
        ok = ok && reader.isOpen() && writer.open(offset);
        QByteArray chunk(1024 * 1024, Qt::Uninitialized);
        for (qint64 count; ok && (count = reader.read(chunk.data(), chunk.size())) > 0;)
            ok = writer.write(QByteArray::fromRawData(chunk.constData(), count));
        ok = ok && writer.finish().ok;
        transfer::removeFolderSource(file);
    };
    const QString tarTarget = dir.filePath(QStringLiteral("tar"));
    const QStringList tarArguments{QStringLiteral("-c"),
                                   QStringLiteral("rm -rf %1 && mkdir %1 && tar -C %2 -c . | tar -C %1 -x")
                                       .arg(quoted(tarTarget), quoted(smallTree))};
    // Ours and tar alternate run by run, so that a change in the machine's load falls on both alike.
    const bench::Comparison compared =
        bench::timeAlternating(runs, sendOnce, QStringLiteral("/bin/sh"), tarArguments);
    if (!ok) {
        std::fprintf(stderr, "the small-file transfer failed\n");
        return 1;
    }
    bench::report(QStringLiteral("folder2 send+receive %1 small files").arg(small), compared.ours, compared.peer,
                  QStringLiteral("tar c | tar x"));
    return 0;
}
