// Folder2 payload: the index build over a large tree (default 200,000 files in 400 folders) beside
// `find -printf` listing names, sizes and times of the same tree, and a folder of small files (default 10,000)
// built, streamed through the reader and received through the writer beside `tar c | tar x` on the same disk, the
// two alternating run by run. The reader runs on a thread of its own and hands chunks to the writer, as the sender
// and the receiver of a transfer (and the two tar processes) work at the same time. Before every run of either side, untimed, the last output is removed and the file
// system synced, so that neither pays for the other's writing; ours' time is also split into its phases (the
// index build, the stream, and the final commit that waits for the disk).
// Options: --files N, --small N, --dir DIR (default: a temporary folder), --runs N.
#include "bench_harness.h"

#include "transfer/payload/file.h"
#include "transfer/payload/folder2_index.h"
#include "transfer/payload/folder2_reader.h"
#include "transfer/payload/folder2_writer.h"
#include "transfer/payload/safe_paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <unistd.h>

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

// Chunks from the reading thread to the writing one; a few at most in between, like a socket's buffers.
class ChunkQueue {
public:
    // False once the writer has given up.
    bool put(QByteArray chunk)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return m_chunks.size() < 4 || m_closed; });
        if (m_closed)
            return false;
        m_chunks.push_back(std::move(chunk));
        m_changed.notify_all();
        return true;
    }
    // Empty once the reader has ended.
    QByteArray take()
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return !m_chunks.empty() || m_ended; });
        if (m_chunks.empty())
            return {};
        QByteArray chunk = std::move(m_chunks.front());
        m_chunks.pop_front();
        m_changed.notify_all();
        return chunk;
    }
    void end()
    {
        std::lock_guard lock(m_mutex);
        m_ended = true;
        m_changed.notify_all();
    }
    // The writer gave up: the reader must not wait for room any more.
    void close()
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        m_chunks.clear();
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<QByteArray> m_chunks;
    bool m_ended = false;
    bool m_closed = false;
};

QByteArray loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    return file.open(QIODevice::ReadOnly) ? file.readLine().trimmed() : QByteArray("unknown");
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
    const QString tarTarget = dir.filePath(QStringLiteral("tar"));
    double indexMs = 0;
    double streamMs = 0;
    double finishMs = 0;
    int sends = 0;
    const auto sendOnce = [&] {
        QElapsedTimer phase;
        phase.start();
        QDir().mkpath(receive);
        transfer::File file = transfer::folder2::buildIndex(smallTree, taskId(), 1, nullptr, {});
        file.secret = QByteArray(32, 'k');
        indexMs += phase.nsecsElapsed() / 1e6;
        phase.restart();
        transfer::folder2::Reader reader(file, nullptr);
        transfer::folder2::Writer writer(file, receive, nullptr);
        qint64 offset = 0;
        ok = ok && reader.isOpen() && writer.open(offset);
        ChunkQueue queue;
        qint64 sent = 0;
        std::thread sender([&, opened = ok] {
            for (bool more = opened; more;) {
                QByteArray chunk(1024 * 1024, Qt::Uninitialized);
                const qint64 count = reader.read(chunk.data(), chunk.size());
                if (count <= 0)
                    break;
                chunk.truncate(count);
                sent += count;
                more = queue.put(std::move(chunk));
            }
            queue.end();
        });
        for (QByteArray chunk; ok && !(chunk = queue.take()).isEmpty();)
            ok = writer.write(chunk);
        queue.close();
        sender.join();
        ok = ok && sent == file.size;
        streamMs += phase.nsecsElapsed() / 1e6;
        phase.restart();
        ok = ok && writer.finish().ok;
        finishMs += phase.nsecsElapsed() / 1e6;
        transfer::removeFolderSource(file);
        ++sends;
    };
    const auto clean = [&] {
        QDir(receive).removeRecursively();
        QDir(tarTarget).removeRecursively();
        ::sync();
    };
    const QStringList tarArguments{QStringLiteral("-c"), QStringLiteral("mkdir %1 && tar -C %2 -c . | tar -C %1 -x")
                                                             .arg(quoted(tarTarget), quoted(smallTree))};
    const QByteArray loadBefore = loadAverage();
    // Ours and tar alternate run by run, so that a change in the machine's load falls on both alike.
    const bench::Comparison compared =
        bench::timeAlternating(runs, sendOnce, QStringLiteral("/bin/sh"), tarArguments, {0}, clean);
    clean();
    if (!ok) {
        std::fprintf(stderr, "the small-file transfer failed\n");
        return 1;
    }
    bench::report(QStringLiteral("folder2 send+receive %1 small files").arg(small), compared.ours, compared.peer,
                  QStringLiteral("tar c | tar x"));
    if (sends > 0)
        std::printf("  ours by phase (mean ms): index %.1f, stream %.1f, final commit %.1f\n", indexMs / sends,
                    streamMs / sends, finishMs / sends);
    std::printf("  load average before: %s, after: %s\n", loadBefore.constData(), loadAverage().constData());
    return 0;
}
