// Single-file stream throughput on a large file (default 2 GiB): preparation plus a full read through the
// Reader beside `sha256sum` and `cat` of the same file, and the receive writer beside `dd` writing as many bytes
// to the same disk. Options: --size MiB, --dir DIR (default: a temporary folder), --runs N.
#include "bench_harness.h"

#include "platform/running_sha256.h"
#include "transfer/payload/stream_payload.h"
#include "transfer/payload/stream_reader.h"
#include "transfer/payload/stream_writer.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cmath>
#include <cstdio>

using namespace zoravi;

namespace {

// Times one stream file being read and one being written, each beside command-line peers. main
// writes a patterned source, times preparing it and reading it to the end, and compares that one
// timing with two tools once the byte count agrees. It then builds a stream by hand, as header,
// repeated block and digest footer, and sends it through the writer in that order. Everything
// lives in one temporary folder that goes when main returns.
constexpr qint64 MiB = 1024 * 1024;
const QString taskId = QStringLiteral("0123456789abcdef0123456789abcdef");

// One MiB of smoothly varying bytes with noise; the file repeats it with a changing offset.
QByteArray toneBlock(quint32 seed)
{
    QByteArray bytes(MiB, Qt::Uninitialized);
    quint32 state = seed;
    for (qint64 i = 0; i < MiB; ++i) {
        // The state wraps modulo 2^32, and the top three bits are taken because the low bits of
        // such a generator repeat quickly. They add 0 to 7 to a wave between 38 and 218, so the
        // sum stays within 225 and fits a byte.
        state = state * 1664525u + 1013904223u;
        bytes[i] = char(int(128.0 + 90.0 * std::sin(double(i) / 900.0)) + int(state >> 29));
    }
    return bytes;
}

bool writeSource(const QString& path, qint64 sizeMiB)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const QByteArray block = toneBlock(1);
    for (qint64 i = 0; i < sizeMiB; ++i) {
        // Each MiB is the block rotated by shift, tail first and then head, so the two writes add
        // up to one MiB. Pass 1 writes 1,044,477 bytes from offset 4,099 and then the first 4,099;
        // by pass 256 the shift has wrapped to 768.
        const qint64 shift = (i * 4099) % MiB;
        if (file.write(block.constData() + shift, MiB - shift) != MiB - shift || file.write(block.constData(), shift) != shift)
            return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int runs = bench::runsFromArguments(argc, argv, 3);
    const qint64 sizeMiB = bench::intFromArguments(argc, argv, "--size", 2048);
    const QString base = bench::stringFromArguments(argc, argv, "--dir", QDir::tempPath());
    QTemporaryDir dir(base + QStringLiteral("/zoravi-stream-bench-XXXXXX"));
    if (!dir.isValid()) {
        std::fprintf(stderr, "cannot create a folder in %s\n", qPrintable(base));
        return 1;
    }
    const QString source = dir.filePath(QStringLiteral("source.bin"));
    if (!writeSource(source, sizeMiB)) {
        std::fprintf(stderr, "cannot write %lld MiB to %s\n", sizeMiB, qPrintable(source));
        return 1;
    }
    std::printf("file: %lld MiB in %s\n", sizeMiB, qPrintable(dir.path()));

    // Preparation reads attributes only; the read delivers header, body and footer in link-sized pieces.
    qint64 delivered = 0;
    // No byte count equals -1, so the check below fails if the timed body never ran.
    qint64 expected = -1;
    const bench::Timing read = bench::timeRuns(runs, [&] {
        const transfer::File file = transfer::prepareStream(source, taskId, nullptr);
        expected = file.size;
        transfer::stream::Reader reader(file, nullptr);
        QByteArray buffer(MiB, Qt::Uninitialized);
        delivered = 0;
        // A zero or negative count ends the loop, so a read that stops early shows up as a
        // shortfall in the check below.
        for (qint64 count; (count = reader.read(buffer.data(), MiB)) > 0;)
            delivered += count;
    });
    if (delivered != expected) {
        std::fprintf(stderr, "the reader delivered %lld of %lld bytes\n", delivered, expected);
        return 1;
    }
    bench::report(QStringLiteral("stream prepare+read %1 MiB").arg(sizeMiB), read,
                  bench::timePeer(runs, bench::findTool(QStringLiteral("sha256sum")), {source}),
                  QStringLiteral("sha256sum"));
    bench::report(QStringLiteral("stream prepare+read %1 MiB").arg(sizeMiB), read,
                  bench::timePeer(runs, bench::findTool(QStringLiteral("cat")), {source}), QStringLiteral("cat"));

    // Receive writer: a generated stream written through the writer (checkpoints, fdatasync) and placed.
    const QByteArray block = toneBlock(2);
    const QByteArray header = transfer::stream::buildHeader(QStringLiteral("received.bin"), sizeMiB * MiB, 1);
    platform::RunningSha256 bodySha;
    // Hashes the same block as often as the writer loop sends it; the two loops must change
    // together or the footer no longer fits the body.
    for (qint64 i = 0; i < sizeMiB; ++i)
        bodySha.addData(block);
    const QByteArray footer = bodySha.result();
    transfer::File file;
    file.id = taskId;
    file.name = QStringLiteral("received.bin") + transfer::fileStreamSuffix;
    // This hash covers the header alone; the body's hash travels in the footer.
    file.sha256 = QString::fromLatin1(platform::RunningSha256::hash(header).toHex());
    // The 32 is the length of the raw SHA-256 footer: --size 2 gives the header plus 2,097,152
    // plus 32 bytes.
    file.size = header.size() + sizeMiB * MiB + 32;
    file.secret = QByteArray(32, 'k');
    const QString recv = dir.filePath(QStringLiteral("recv"));
    bool ok = true;
    const bench::Timing write = bench::timeRuns(runs, [&] {
        QDir(recv).removeRecursively();
        transfer::stream::Writer writer(file, recv, nullptr);
        qint64 offset = 0;
        // From here on a failed step turns ok false and skips the rest of this run.
        ok = writer.open(offset) && writer.write(header);
        for (qint64 i = 0; ok && i < sizeMiB; ++i)
            ok = writer.write(block);
        ok = ok && writer.write(footer) && writer.finish().ok;
    }, false);
    const QString ddTarget = dir.filePath(QStringLiteral("dd.bin"));
    bench::report(QStringLiteral("stream receive write %1 MiB").arg(sizeMiB), write,
                  bench::timePeer(runs, bench::findTool(QStringLiteral("dd")),
                                  {QStringLiteral("if=/dev/zero"), QStringLiteral("of=") + ddTarget,
                                   QStringLiteral("bs=1M"), QStringLiteral("count=%1").arg(sizeMiB),
                                   QStringLiteral("conv=fdatasync"), QStringLiteral("status=none")}),
                  QStringLiteral("dd conv=fdatasync"));
    if (!ok) {
        std::fprintf(stderr, "the receive writer failed\n");
        return 1;
    }
    return 0;
}
