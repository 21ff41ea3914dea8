// One large payload (default 4 GiB, a sparse file in a temporary folder) over the loopback peer link: the peer
// server seals and serves, the receiving side opens every frame. Measured beside the crypto limit (`openssl speed
// -evp aes-256-gcm -elapsed` on 1 MiB blocks, wall-clock like ours) and the socket limit (a plain `socat` copy of the same file over loopback), in
// the same run; the ratio is against the lower of the two. A second line receives into a real receive target
// (single-file stream: part file, running SHA-256, checkpoints). Options: --size MiB, --dir DIR.
#include "bench_harness.h"

#include "transfer/connect_peer.h"
#include "transfer/frame_receiver.h"
#include "transfer/peer_server.h"
#include "transfer/plain_payload.h"
#include "transfer/receive_loop.h"
#include "transfer/sealing.h"
#include "transfer/socket_io.h"
#include "transfer/stream_payload.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFutureWatcher>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <QtConcurrent>

#include <cstdio>
#include <optional>

using namespace zoravi;

namespace {

constexpr qint64 MiB = 1024 * 1024;
const QString taskId = QStringLiteral("0123456789abcdef0123456789abcdef");
const QString plainTaskId = QStringLiteral("fedcba9876543210fedcba9876543210");

double gbPerSecond(qint64 bytes, qint64 ms)
{
    return ms > 0 ? double(bytes) / 1e9 / (double(ms) / 1000.0) : 0.0;
}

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
                            QStringLiteral("aes-256-gcm"), QStringLiteral("-elapsed"), QStringLiteral("-bytes"), QStringLiteral("1048576"),
                            QStringLiteral("-seconds"), QStringLiteral("3")});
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

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const qint64 sizeMiB = bench::intFromArguments(argc, argv, "--size", 4096);
    const QString base = bench::stringFromArguments(argc, argv, "--dir", QDir::tempPath());
    QTemporaryDir dir(base + QStringLiteral("/zoravi-link-bench-XXXXXX"));
    const QString sourcePath = dir.filePath(QStringLiteral("payload.tif"));
    {
        QFile source(sourcePath);
        if (!source.open(QIODevice::WriteOnly) || !source.resize(sizeMiB * MiB)) {
            std::fprintf(stderr, "cannot make the %lld MiB source in %s\n", sizeMiB, qPrintable(dir.path()));
            return 1;
        }
    }
    // All three readers of the source then start from the page cache, not from the first zeroing of its pages.
    {
        QFile source(sourcePath);
        QByteArray buffer(MiB, Qt::Uninitialized);
        if (source.open(QIODevice::ReadOnly))
            while (source.read(buffer.data(), MiB) > 0) {
            }
    }
    const transfer::CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
    // The link line sends the file as a plain payload (its digest is taken once, before any timing), so that it
    // measures sealing and the socket; the receive line sends the single-file stream into a real target.
    transfer::File plain = transfer::prepareFile(sourcePath, plainTaskId, cancel);
    transfer::File file = transfer::prepareStream(sourcePath, taskId, cancel);
    plain.secret = transfer::randomBytes(32);
    file.secret = transfer::randomBytes(32);
    if (plain.id.isEmpty() || !file.error.isEmpty() || file.secret.size() != 32 || plain.secret.size() != 32) {
        std::fprintf(stderr, "cannot prepare the payload: %s\n", qPrintable(file.error));
        return 1;
    }

    transfer::PeerServer server(nullptr, transfer::PeerListener::LocalHost);
    server.offer(plain);
    server.offer(file);
    const QJsonArray endpoints = server.endpoints();

    const qint64 linkMs = timeWhileServing([&] { return receiveOpened(plain, endpoints); });
    const QString receiveFolder = dir.filePath(QStringLiteral("received"));
    QDir().mkpath(receiveFolder);
    const qint64 receiveMs = timeWhileServing([&] {
        return transfer::receiveLoop(file, endpoints, receiveFolder, cancel, {}, true).ok;
    });
    if (linkMs < 0 || receiveMs < 0) {
        std::fprintf(stderr, "the transfer failed\n");
        return 1;
    }
    const double link = gbPerSecond(file.size, linkMs);
    bench::reportValue(QStringLiteral("sealed link, %1 MiB plain payload, frames opened").arg(sizeMiB), link, QStringLiteral("GB/s"));
    bench::reportValue(QStringLiteral("sealed link into the receive target (stream with its digest, disk)"),
                       gbPerSecond(file.size, receiveMs), QStringLiteral("GB/s"));

    const QString openssl = bench::findTool(QStringLiteral("openssl"));
    const QString socat = bench::findTool(QStringLiteral("socat"));
    const std::optional<double> crypto = openssl.isEmpty() ? std::nullopt : opensslLimit(openssl);
    const std::optional<double> socket = socat.isEmpty() ? std::nullopt : socatLimit(socat, sourcePath, sizeMiB * MiB);
    if (crypto)
        bench::reportValue(QStringLiteral("openssl speed -evp aes-256-gcm (1 MiB blocks)"), *crypto, QStringLiteral("GB/s"));
    if (socket)
        bench::reportValue(QStringLiteral("socat copy over loopback (1 MiB buffers)"), *socket, QStringLiteral("GB/s"));
    if (!crypto || !socket) {
        std::fprintf(stderr, "peer tools missing (scripts/setup.sh --bench-tools): no ratio\n");
        return 0;
    }
    const double limit = std::min(*crypto, *socket);
    bench::reportValue(QStringLiteral("sealed link / lower limit (goal >= 0.80)"), link / limit, QStringLiteral("x"));
    return 0;
}
