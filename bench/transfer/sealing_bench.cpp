// Sealing throughput of the transfer links: 1 MiB chunk frames sealed and opened (a fresh cipher context and nonce
// per frame, as the links do it), and a payload served by the peer server over loopback to a receiver thread that
// opens every frame with the receivers' own frame loop, each beside `openssl speed -evp aes-256-gcm` on 1 MiB
// blocks in the same run.
// Options: --size MiB (sealing volume, default 2048), --serve MiB (served payload, default 1024), --runs N.
#include "bench_harness.h"

#include "transfer/link/data_request.h"
#include "transfer/link/frame_receiver.h"
#include "transfer/link/peer_server.h"
#include "transfer/link/sealing.h"
#include "transfer/link/socket_io.h"
#include "transfer/payload/plain_payload.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <optional>
#include <thread>

using namespace zoravi;

namespace {

constexpr qint64 MiB = 1024 * 1024;
const QString taskId = QStringLiteral("0123456789abcdef0123456789abcdef");
const QByteArray key(32, '\x5a');

QByteArray toneBlock(quint32 seed)
{
    QByteArray bytes(MiB, Qt::Uninitialized);
    quint32 state = seed;
    for (qint64 i = 0; i < MiB; ++i) {
        state = state * 1664525u + 1013904223u;
        bytes[i] = char(int(128.0 + 90.0 * std::sin(double(i) / 900.0)) + int(state >> 29));
    }
    return bytes;
}

// openssl's own rate for AES-256-GCM on 1 MiB blocks, in MiB/s of wall time.
std::optional<double> opensslRate()
{
    const QString openssl = bench::findTool(QStringLiteral("openssl"));
    if (openssl.isEmpty())
        return std::nullopt;
    QProcess process;
    process.start(openssl, {QStringLiteral("speed"), QStringLiteral("-evp"), QStringLiteral("aes-256-gcm"),
                            QStringLiteral("-bytes"), QStringLiteral("1048576"), QStringLiteral("-seconds"),
                            QStringLiteral("3"), QStringLiteral("-elapsed"), QStringLiteral("-mr")});
    if (!process.waitForFinished(60000) || process.exitCode() != 0)
        return std::nullopt;
    for (const QByteArray& line : process.readAllStandardOutput().split('\n')) {
        if (!line.startsWith("+F:"))
            continue;
        const QList<QByteArray> fields = line.split(':');
        bool ok = false;
        const double bytesPerSecond = fields.last().trimmed().toDouble(&ok);
        if (ok && bytesPerSecond > 0)
            return bytesPerSecond / MiB;
    }
    return std::nullopt;
}

void reportRate(const QString& name, double ours, const std::optional<double>& peer)
{
    if (peer)
        std::printf("%s: ours %.0f MiB/s | openssl speed %.0f MiB/s | ratio %.2fx\n", qPrintable(name), ours, *peer,
                    ours / *peer);
    else
        std::printf("%s: ours %.0f MiB/s | openssl speed unavailable\n", qPrintable(name), ours);
    std::fflush(stdout);
}

double sealRate(qint64 sizeMiB, const QByteArray& block)
{
    QElapsedTimer timer;
    timer.start();
    qint64 total = 0;
    for (qint64 i = 0; i < sizeMiB; ++i)
        total += transfer::sealChunk(key, taskId, i * MiB, block).size();
    const double seconds = timer.nsecsElapsed() / 1e9;
    return total > 0 ? double(sizeMiB) / seconds : 0;
}

double openRate(qint64 sizeMiB, const QByteArray& block)
{
    const QByteArray frame = transfer::sealChunk(key, taskId, 0, block);
    QByteArray data;
    QElapsedTimer timer;
    timer.start();
    qint64 opened = 0;
    for (qint64 i = 0; i < sizeMiB; ++i)
        opened += transfer::openChunk(key, taskId, 0, frame, data);
    const double seconds = timer.nsecsElapsed() / 1e9;
    return opened == sizeMiB ? double(sizeMiB) / seconds : 0;
}

// Serves the file through the peer server to a receiver thread that opens every frame; MiB/s, 0 on failure.
double serveRate(const transfer::File& file)
{
    transfer::PeerServer server(nullptr, transfer::PeerListener::LocalHost);
    server.offer(file);
    // The server's event loop runs here until the receiver is through; waiting without spinning leaves both
    // cores to the link.
    QEventLoop loop;
    bool ok = false;
    QElapsedTimer timer;
    timer.start();
    std::thread receiver([&] {
        QTcpSocket socket;
        socket.setReadBufferSize(transfer::maxFrameSize);
        socket.connectToHost(QHostAddress::LocalHost, server.serverPort());
        const transfer::CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
        QByteArray ready;
        if (socket.waitForConnected(5000) && transfer::writeAll(socket, transfer::buildRequest(file, 0, true), cancel, 5000)
            && transfer::readExact(socket, ready, transfer::readySize, cancel, 10000)
            && transfer::checkReady(file, 0, ready)) {
            // The receivers' own frame loop (reading overlapped with opening), the blocks dropped.
            const transfer::FrameRun run = transfer::receiveFrames(
                socket, file, 0, cancel, 10000, 10000, [](const QByteArray&) { return true; }, {});
            ok = run.end == transfer::FrameRun::End::Complete && run.offset == file.size;
        }
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec();
    receiver.join();
    const double seconds = timer.nsecsElapsed() / 1e9;
    return ok ? double(file.size) / MiB / seconds : 0;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int runs = bench::runsFromArguments(argc, argv, 3);
    const qint64 sizeMiB = bench::intFromArguments(argc, argv, "--size", 2048);
    const qint64 serveMiB = bench::intFromArguments(argc, argv, "--serve", 1024);
    const QByteArray block = toneBlock(1);

    const std::optional<double> peer = opensslRate();
    double bestSeal = 0;
    double bestOpen = 0;
    for (int i = 0; i < runs; ++i) {
        bestSeal = std::max(bestSeal, sealRate(sizeMiB, block));
        bestOpen = std::max(bestOpen, openRate(sizeMiB, block));
    }
    reportRate(QStringLiteral("seal 1 MiB chunk frames, %1 MiB").arg(sizeMiB), bestSeal, peer);
    reportRate(QStringLiteral("open 1 MiB chunk frames, %1 MiB").arg(sizeMiB), bestOpen, peer);

    QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/zoravi-seal-bench-XXXXXX"));
    const QString path = dir.filePath(QStringLiteral("payload.tif"));
    {
        QFile out(path);
        if (!out.open(QIODevice::WriteOnly))
            return 1;
        for (qint64 i = 0; i < serveMiB; ++i)
            if (out.write(block.constData() + (i * 4099) % 4096, MiB - 4096) != MiB - 4096
                || out.write(block.constData(), 4096) != 4096)
                return 1;
    }
    transfer::File file = transfer::prepareFile(path, taskId, std::make_shared<std::atomic<bool>>(false));
    file.secret = key;
    if (file.id.isEmpty())
        return 1;
    double bestServe = 0;
    for (int i = 0; i < runs; ++i)
        bestServe = std::max(bestServe, serveRate(file));
    reportRate(QStringLiteral("serve %1 MiB over loopback, frames opened").arg(serveMiB), bestServe, peer);
    return bestSeal > 0 && bestOpen > 0 && bestServe > 0 ? 0 : 1;
}
