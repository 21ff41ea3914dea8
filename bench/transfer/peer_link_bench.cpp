// One large payload (default 4 GiB) over the loopback peer link, measured against the two limits the link can at
// best reach, in the same run: the crypto limit (`openssl speed -evp aes-256-gcm -elapsed` on 1 MiB blocks, wall
// clock like ours) and the socket limit (a plain `socat` copy of the same file over loopback into /dev/null).
// The link line moves the same bytes as socat: the same source file, in the same page-cache state, the received
// blocks opened and dropped. Each repetition runs socat, the link and openssl back to back; the ratio is against
// the lower limit of the same repetition. A last line receives into a real receive target on disk.
// Per run it prints where the time went: CPU and run-queue wait of the busiest threads, and the page cache side
// (largest Dirty and Writeback, pages reclaimed, disk reads and writes).
// Options: --size MiB, --runs N, --dir DIR, --source sparse|written (a hole file, or real bytes on the disk),
// --cache warm|cold (source read into the page cache, or dropped from it, before every reader), --no-store.
#include "bench_harness.h"

#include "transfer/link/connect_peer.h"
#include "transfer/link/frame_receiver.h"
#include "transfer/link/peer_server.h"
#include "transfer/link/receive_loop.h"
#include "transfer/link/sealing.h"
#include "transfer/link/socket_io.h"
#include "transfer/payload/plain_payload.h"
#include "transfer/payload/stream_payload.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFutureWatcher>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <QtConcurrent>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

using namespace zoravi;

namespace {

constexpr qint64 MiB = 1024 * 1024;
const QString taskId = QStringLiteral("0123456789abcdef0123456789abcdef");
const QString plainTaskId = QStringLiteral("fedcba9876543210fedcba9876543210");

double gbPerSecond(qint64 bytes, qint64 ms)
{
    return ms > 0 ? double(bytes) / 1e9 / (double(ms) / 1000.0) : 0.0;
}

QByteArray readProcFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// "Name: value" and "name value" lines of /proc/meminfo and /proc/vmstat.
qint64 procValue(const QByteArray& text, const QByteArray& name)
{
    for (const QByteArray& line : text.split('\n')) {
        if (!line.startsWith(name) || line.size() <= name.size())
            continue;
        const char next = line.at(name.size());
        if (next != ':' && next != ' ')
            continue;
        const QList<QByteArray> fields = line.mid(name.size() + 1).simplified().split(' ');
        return fields.isEmpty() ? 0 : fields.first().toLongLong();
    }
    return 0;
}

qint64 vmstatSum(const QByteArray& text, const QList<QByteArray>& names)
{
    qint64 sum = 0;
    for (const QByteArray& name : names)
        sum += procValue(text, name);
    return sum;
}

struct ThreadTime {
    QByteArray name;
    qint64 runNs = 0;
    qint64 waitNs = 0;  // runnable but not running: the cores were busy
    qint64 systemTicks = 0;  // of the run time, in the kernel (socket copies, page cache)
    qint64 slices = 0;       // times it was put on a core: each wait for the other stages costs one
};

// Watches a measured section from a sampling thread: every thread of this process (threads that end during the
// section keep their last sample), the largest Dirty and Writeback, and the page cache counters of /proc/vmstat.
class SectionWatch {
public:
    SectionWatch()
        : m_vmstat(readProcFile(QStringLiteral("/proc/vmstat"))), m_before(sampleThreads()),
          m_sampler([this](std::stop_token stop) {
              while (!stop.stop_requested()) {
                  sample();
                  std::this_thread::sleep_for(std::chrono::milliseconds(50));
              }
          })
    {
    }

    // The summary of the section, one line.
    QString finish()
    {
        m_sampler.request_stop();
        m_sampler.join();
        sample();
        const QByteArray vmstat = readProcFile(QStringLiteral("/proc/vmstat"));
        const auto delta = [&](const QList<QByteArray>& names) {
            return vmstatSum(vmstat, names) - vmstatSum(m_vmstat, names);
        };
        std::vector<ThreadTime> busiest;
        for (const auto& [tid, now] : m_latest) {
            const auto before = m_before.find(tid);
            ThreadTime used = now;
            if (before != m_before.end()) {
                used.runNs -= before->second.runNs;
                used.waitNs -= before->second.waitNs;
                used.systemTicks -= before->second.systemTicks;
                used.slices -= before->second.slices;
            }
            if (used.runNs > 20'000'000)
                busiest.push_back(used);
        }
        std::sort(busiest.begin(), busiest.end(), [](const ThreadTime& a, const ThreadTime& b) {
            return a.runNs > b.runNs;
        });
        QStringList threads;
        for (const ThreadTime& thread : busiest)
            threads << QStringLiteral("%1 %2 (kernel %3)/%4 in %5 slices")
                           .arg(QString::fromUtf8(thread.name))
                           .arg(thread.runNs / 1e9, 0, 'f', 2)
                           .arg(double(thread.systemTicks) / double(::sysconf(_SC_CLK_TCK)), 0, 'f', 2)
                           .arg(thread.waitNs / 1e9, 0, 'f', 2)
                           .arg(thread.slices);
        return QStringLiteral("threads cpu (kernel)/run-queue wait s: %1 | Dirty max %2 MiB, Writeback max %3 MiB, reclaimed %4 MiB, "
                              "direct reclaim stalls %5, disk read %6 MiB, disk written %7 MiB")
            .arg(threads.join(QStringLiteral(", ")))
            .arg(m_dirtyMaxKb / 1024)
            .arg(m_writebackMaxKb / 1024)
            .arg(delta({"pgsteal_kswapd", "pgsteal_direct"}) * 4 / 1024)
            .arg(delta({"allocstall_normal", "allocstall_movable", "allocstall_dma32"}))
            .arg(delta({"pgpgin"}) / 1024)
            .arg(delta({"pgpgout"}) / 1024);
    }

private:
    static std::map<int, ThreadTime> sampleThreads()
    {
        std::map<int, ThreadTime> threads;
        const QDir tasks(QStringLiteral("/proc/self/task"));
        for (const QString& tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            const QList<QByteArray> stat = readProcFile(tasks.filePath(tid + QStringLiteral("/schedstat"))).split(' ');
            if (stat.size() < 3)
                continue;
            // Field 15 of stat (system time); the name before it may hold spaces, the fields after ")" do not.
            const QByteArray line = readProcFile(tasks.filePath(tid + QStringLiteral("/stat")));
            const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
            threads[tid.toInt()] = {readProcFile(tasks.filePath(tid + QStringLiteral("/comm"))).trimmed(),
                                    stat.at(0).toLongLong(), stat.at(1).toLongLong(),
                                    fields.size() > 12 ? fields.at(12).toLongLong() : 0,
                                    stat.size() > 2 ? stat.at(2).trimmed().toLongLong() : 0};
        }
        return threads;
    }

    void sample()
    {
        const QByteArray meminfo = readProcFile(QStringLiteral("/proc/meminfo"));
        m_dirtyMaxKb = std::max(m_dirtyMaxKb, procValue(meminfo, "Dirty"));
        m_writebackMaxKb = std::max(m_writebackMaxKb, procValue(meminfo, "Writeback"));
        for (const auto& [tid, time] : sampleThreads())
            m_latest[tid] = time;
    }

    QByteArray m_vmstat;
    std::map<int, ThreadTime> m_before;
    std::map<int, ThreadTime> m_latest;
    qint64 m_dirtyMaxKb = 0;
    qint64 m_writebackMaxKb = 0;
    std::jthread m_sampler;
};

// Runs work on a pool thread while this thread's event loop serves; the elapsed milliseconds, or -1 on failure.
qint64 timeWhileServing(const std::function<bool()>& work)
{
    QElapsedTimer clock;
    clock.start();
    QFutureWatcher<bool> watcher;
    QEventLoop loop;
    QObject::connect(&watcher, &QFutureWatcher<bool>::finished, &loop, &QEventLoop::quit);
    watcher.setFuture(QtConcurrent::run(work));
    loop.exec();
    return watcher.result() ? clock.elapsed() : -1;
}

// The receiving side of the link without a target: handshake, then every frame read and opened by the receivers'
// own frame loop, the blocks dropped.
bool receiveOpened(const transfer::File& file, const QJsonArray& endpoints)
{
    const transfer::CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
    std::unique_ptr<QTcpSocket> socket = transfer::connectPeer(file, 0, endpoints, cancel, 1);
    if (!socket)
        return false;
    const transfer::FrameRun run = transfer::receiveFrames(
        *socket, file, 0, cancel, 120000, 120000, [](const QByteArray&) { return true; }, {});
    return run.end == transfer::FrameRun::End::Complete;
}

std::optional<double> opensslLimit(const QString& openssl)
{
    QProcess process;
    process.start(openssl, {QStringLiteral("speed"), QStringLiteral("-mr"), QStringLiteral("-evp"),
                            QStringLiteral("aes-256-gcm"), QStringLiteral("-elapsed"), QStringLiteral("-bytes"),
                            QStringLiteral("1048576"), QStringLiteral("-seconds"), QStringLiteral("3")});
    if (!process.waitForFinished(60000) || process.exitCode() != 0)
        return std::nullopt;
    // "+F:<n>:AES-256-GCM:<bytes per second>"
    static const QRegularExpression line(QStringLiteral("^\\+F:\\d+:[^:]+:([0-9.]+)"), QRegularExpression::MultilineOption);
    const QRegularExpressionMatch match = line.match(QString::fromLatin1(process.readAllStandardOutput()));
    if (!match.hasMatch())
        return std::nullopt;
    return match.captured(1).toDouble() / 1e9;
}

quint16 freePort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

std::optional<double> socatLimit(const QString& socat, const QString& source, qint64 bytes)
{
    const QString port = QString::number(freePort());
    QProcess receiver;
    receiver.setStandardOutputFile(QProcess::nullDevice());
    receiver.start(socat, {QStringLiteral("-u"), QStringLiteral("-b"), QStringLiteral("1048576"),
                           QStringLiteral("TCP-LISTEN:%1,bind=127.0.0.1,reuseaddr").arg(port), QStringLiteral("STDOUT")});
    if (!receiver.waitForStarted(5000))
        return std::nullopt;
    QThread::msleep(300);  // listening
    QElapsedTimer clock;
    clock.start();
    QProcess sender;
    sender.start(socat, {QStringLiteral("-u"), QStringLiteral("-b"), QStringLiteral("1048576"),
                         QStringLiteral("OPEN:%1,rdonly").arg(source), QStringLiteral("TCP:127.0.0.1:%1").arg(port)});
    if (!sender.waitForFinished(600000) || !receiver.waitForFinished(600000) || sender.exitCode() != 0
        || receiver.exitCode() != 0)
        return std::nullopt;
    return gbPerSecond(bytes, clock.elapsed());
}

// Continuous-tone bytes, so that a written source is not a run of zeros.
QByteArray toneBlock(qint64 index)
{
    QByteArray block(MiB, Qt::Uninitialized);
    quint32 state = quint32(index) * 2654435761u + 1;
    for (qint64 i = 0; i < MiB; ++i) {
        state = state * 1664525u + 1013904223u;
        block[i] = char((i / 7 + index * 13) % 200 + (state >> 29));
    }
    return block;
}

bool makeSource(const QString& path, qint64 bytes, bool written)
{
    QFile source(path);
    if (!source.open(QIODevice::WriteOnly))
        return false;
    if (!written)
        return source.resize(bytes);
    for (qint64 at = 0; at < bytes; at += MiB)
        if (source.write(toneBlock((at / MiB) % 64)) != MiB)
            return false;
    // On the disk before any timing, so that no reader competes with its write-back.
    return source.flush() && ::fsync(source.handle()) == 0;
}

// Every reader starts from the same state of the source's pages: all cached (read through once) or none.
void setCacheState(const QString& path, bool warm)
{
    QFile source(path);
    if (!source.open(QIODevice::ReadOnly))
        return;
    if (!warm) {
        ::posix_fadvise(source.handle(), 0, 0, POSIX_FADV_DONTNEED);
        return;
    }
    QByteArray buffer(MiB, Qt::Uninitialized);
    while (source.read(buffer.data(), MiB) > 0) {
    }
}

void print(const QString& line)
{
    std::printf("%s\n", qPrintable(line));
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const qint64 sizeMiB = bench::intFromArguments(argc, argv, "--size", 4096);
    const int runs = bench::runsFromArguments(argc, argv, 3);
    const QString base = bench::stringFromArguments(argc, argv, "--dir", QDir::tempPath());
    const bool written = bench::stringFromArguments(argc, argv, "--source", QStringLiteral("sparse")) == QStringLiteral("written");
    const bool warm = bench::stringFromArguments(argc, argv, "--cache", QStringLiteral("warm")) != QStringLiteral("cold");
    const bool store = !QCoreApplication::arguments().contains(QStringLiteral("--no-store"));
    const qint64 bytes = sizeMiB * MiB;

    QTemporaryDir dir(base + QStringLiteral("/zoravi-link-bench-XXXXXX"));
    const QString sourcePath = dir.filePath(QStringLiteral("payload.tif"));
    if (!dir.isValid() || !makeSource(sourcePath, bytes, written)) {
        std::fprintf(stderr, "cannot make the %lld MiB source in %s\n", sizeMiB, qPrintable(dir.path()));
        return 1;
    }
    const transfer::CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
    // The link sends the file as a plain payload (its digest is taken once, before any timing), so that it measures
    // sealing and the socket; the receive line sends the single-file stream into a real target.
    transfer::File plain = transfer::prepareFile(sourcePath, plainTaskId, cancel);
    transfer::File file = transfer::prepareStream(sourcePath, taskId, cancel);
    plain.secret = transfer::randomBytes(32);
    file.secret = transfer::randomBytes(32);
    if (plain.id.isEmpty() || !file.error.isEmpty() || file.secret.size() != 32 || plain.secret.size() != 32) {
        std::fprintf(stderr, "cannot prepare the payload: %s\n", qPrintable(file.error));
        return 1;
    }
    const QString openssl = bench::findTool(QStringLiteral("openssl"));
    const QString socat = bench::findTool(QStringLiteral("socat"));
    if (openssl.isEmpty() || socat.isEmpty())
        std::fprintf(stderr, "peer tools missing (scripts/setup.sh --bench-tools): no ratio\n");

    transfer::PeerServer server(nullptr, transfer::PeerListener::LocalHost);
    server.offer(plain);
    server.offer(file);
    const QJsonArray endpoints = server.endpoints();

    print(QStringLiteral("%1 MiB %2 source, %3 page cache before every reader; link: plain payload sealed, sent, "
                         "received and opened, blocks dropped; socat: the same file into /dev/null")
              .arg(sizeMiB)
              .arg(written ? QStringLiteral("written (on disk)") : QStringLiteral("sparse"))
              .arg(warm ? QStringLiteral("warm") : QStringLiteral("cold")));
    std::vector<double> ratios;
    for (int run = 1; run <= runs; ++run) {
        std::optional<double> socket;
        if (!socat.isEmpty()) {
            setCacheState(sourcePath, warm);
            socket = socatLimit(socat, sourcePath, bytes);
        }
        setCacheState(sourcePath, warm);
        SectionWatch watch;
        const qint64 linkMs = timeWhileServing([&] { return receiveOpened(plain, endpoints); });
        const QString where = watch.finish();
        if (linkMs < 0) {
            std::fprintf(stderr, "the transfer failed\n");
            return 1;
        }
        const std::optional<double> crypto = openssl.isEmpty() ? std::nullopt : opensslLimit(openssl);
        const double link = gbPerSecond(bytes, linkMs);
        QString line = QStringLiteral("run %1: sealed link %2 GB/s").arg(run).arg(link, 0, 'f', 3);
        if (socket)
            line += QStringLiteral(" | socat copy over loopback (1 MiB buffers) %1 GB/s").arg(*socket, 0, 'f', 3);
        if (crypto)
            line += QStringLiteral(" | openssl speed -evp aes-256-gcm (1 MiB blocks) %1 GB/s").arg(*crypto, 0, 'f', 3);
        if (socket && crypto) {
            ratios.push_back(link / std::min(*socket, *crypto));
            line += QStringLiteral(" | link / lower limit %1x").arg(ratios.back(), 0, 'f', 2);
        }
        print(line);
        print(QStringLiteral("  link: ") + where);
    }
    if (!ratios.empty()) {
        std::sort(ratios.begin(), ratios.end());
        bench::reportValue(QStringLiteral("sealed link / lower limit, median of %1 runs (goal >= 0.80)").arg(ratios.size()),
                           ratios[ratios.size() / 2], QStringLiteral("x"));
    }

    if (store) {
        const QString receiveFolder = dir.filePath(QStringLiteral("received"));
        QDir().mkpath(receiveFolder);
        setCacheState(sourcePath, warm);
        SectionWatch watch;
        const qint64 receiveMs = timeWhileServing([&] {
            return transfer::receiveLoop(file, endpoints, receiveFolder, cancel, {}, true).ok;
        });
        const QString where = watch.finish();
        if (receiveMs < 0) {
            std::fprintf(stderr, "the transfer into the receive target failed\n");
            return 1;
        }
        bench::reportValue(QStringLiteral("sealed link into a receive target (single-file stream: part file on disk with "
                                          "checkpoints, running SHA-256, verified and placed)"),
                           gbPerSecond(file.size, receiveMs), QStringLiteral("GB/s"));
        print(QStringLiteral("  receive: ") + where);
    }
    return 0;
}
