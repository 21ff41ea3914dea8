/*
 * Makes repeatable test bytes and moves them through the stream code in two ways: straight out of
 * a Reader, or from a source into a receive target. Both signal failure with an empty result, and
 * sendThrough also says which step failed.
 */
#include "stream_fixture.h"

#include "transfer/payload/payload_source.h"
#include "transfer/payload/receive_target.h"
#include "transfer/payload/stream_payload.h"
#include "transfer/payload/stream_reader.h"

#include <QFile>
#include <QtMath>

namespace zoravi::test {

// Two sine waves around 128 plus noise of 0 to 7 from the top three bits of a wrapping 32-bit
// generator. At i = 0 both waves are 0, so the first byte is 128 to 135. Peaks beyond the byte
// range wrap round. The same size and seed give the same bytes.
QByteArray continuousTone(qint64 size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    quint32 state = seed;
    for (qint64 i = 0; i < size; ++i) {
        state = state * 1664525u + 1013904223u;
        const double wave = 96.0 * std::sin(double(i) / 700.0) + 40.0 * std::sin(double(i) / 53.0);
        bytes[i] = char(int(128.0 + wave) + int(state >> 29));
    }
    return bytes;
}

bool writeBytes(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    // A short write counts as failure too.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

QByteArray readBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

transfer::CancelFlag cancelFlag(bool cancelled)
{
    return std::make_shared<std::atomic<bool>>(cancelled);
}

transfer::CancelFlag newCancelFlag()
{
    return std::make_shared<std::atomic<bool>>(false);
}

transfer::File preparedStream(const QString& path)
{
    transfer::File file = transfer::prepareStream(path, streamTaskId, newCancelFlag());
    file.secret = QByteArray(32, '\x5a');
    return file;
}

// A read error drops what was gathered so far, so a partial stream is never returned as if it were
// whole.
QByteArray readStream(const transfer::File& file, qint64 from, qint64 piece)
{
    transfer::stream::Reader reader(file, newCancelFlag());
    if (!reader.isOpen() || !reader.seek(from))
        return {};
    QByteArray out;
    QByteArray buffer(piece, Qt::Uninitialized);
    for (;;) {
        const qint64 count = reader.read(buffer.data(), piece);
        if (count < 0)
            return {};
        if (count == 0)
            break;
        out.append(buffer.constData(), count);
    }
    return out;
}

// The file is taken by value, so the key set here does not reach the caller's copy.
QString sendThrough(transfer::File file, const QString& receiveFolder, QString* error)
{
    file.secret = QByteArray(32, 'k');
    const std::unique_ptr<QIODevice> source = transfer::openSource(file, newCancelFlag());
    if (!source) {
        *error = QStringLiteral("source did not open");
        return {};
    }
    transfer::ReceiveTarget target(file, receiveFolder, newCancelFlag());
    qint64 offset = -1;
    // Only a fresh receive is accepted: a target that would resume at a later offset is an error
    // here, because the source is read from its start.
    if (!target.resumeOffset(offset) || offset != 0) {
        *error = QStringLiteral("receive target did not open: ") + target.error();
        return {};
    }
    for (;;) {
        const QByteArray chunk = source->read(1024 * 1024);
        if (chunk.isEmpty())
            break;
        if (!target.write(chunk)) {
            *error = QStringLiteral("write failed: ") + target.error();
            return {};
        }
    }
    const transfer::Result result = target.finish();
    *error = result.message;
    return result.ok ? result.result : QString();
}

}  // namespace zoravi::test
