// Sealed messages and chunk frames: sizes at the limits, keys of the wrong length, fresh nonces, and every bit of
// a frame protected.
#include "support/test_main.h"
#include "transfer/link/sealing.h"

#include <QTest>
#include <QtEndian>

#include <algorithm>
#include <cmath>

using namespace zoravi::transfer;

namespace {

// The one key length that works here is 32 bytes: keysOfTheWrongLengthFail sees 0, 31 and 33
// refused. Tests that need a short key cut this one.
const QByteArray key(32, '\x42');
const QString sealedTaskId = QStringLiteral("0123456789abcdef0123456789abcdef");

// Deterministic test data: the same size gives the same bytes again, so a test may call it a
// second time instead of keeping the first result.
QByteArray tone(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    // Each byte depends on its index alone, so a shorter tone is the beginning of a longer one.
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char(128 + 100 * std::sin(double(i) / 97.0) + (i * 7919 % 13));
    return bytes;
}

}  // namespace

// QTest runs each private slot as a test of its own; one ending in _data fills the rows for its
// namesake. A failing QVERIFY or QCOMPARE returns from the function it stands in.
class SealingTest : public QObject {
    Q_OBJECT

private slots:
    void sealedSizesAtTheLimits_data()
    {
        // Sealing adds 28 bytes whatever the plaintext: 0 becomes 28, 1 becomes 29. The first 12
        // of them are the nonce.
        QTest::addColumn<qsizetype>("plainSize");
        QTest::addColumn<qsizetype>("sealedSize");
        QTest::newRow("empty") << qsizetype(0) << qsizetype(28);
        QTest::newRow("one byte") << qsizetype(1) << qsizetype(29);
        QTest::newRow("one chunk") << chunkSize << chunkSize + 28;
        // A size of 0 stands for a refusal, since seal answers with an empty array when the
        // plaintext is one byte too long.
        QTest::newRow("over one chunk") << chunkSize + 1 << qsizetype(0);
    }
    void sealedSizesAtTheLimits()
    {
        QFETCH(qsizetype, plainSize);
        QFETCH(qsizetype, sealedSize);
        const QByteArray plain = tone(plainSize);
        const QByteArray sealed = seal(key, plain, "context");
        QCOMPARE(sealed.size(), sealedSize);
        // A refused seal leaves nothing to open. The row "empty" does go on, because its sealed
        // size is 28 and not 0.
        if (sealedSize == 0)
            return;
        // Filled beforehand, so that the empty plaintext passes only if openSealed really replaces
        // what the buffer held.
        QByteArray opened("left over");
        QVERIFY(openSealed(key, sealed, "context", opened));
        QCOMPARE(opened, plain);
    }

    void openRefusesMessagesOfImpossibleLength()
    {
        QByteArray out("left over");
        // One byte less than the 28 that a sealed empty message takes, so this cannot hold a nonce
        // and a tag.
        QVERIFY(!openSealed(key, QByteArray(27, 'x'), {}, out));
        QVERIFY(out.isEmpty());
        // The other end of the range, one byte over the largest sealed size. The buffer is already
        // empty here, so just the return value counts.
        QVERIFY(!openSealed(key, QByteArray(maxSealedSize + 1, 'x'), {}, out));
    }

    void keysOfTheWrongLengthFail()
    {
        for (const int size : {0, 31, 33}) {
            // Built from the same byte as key, so the 33-byte one begins with the right key. Code
            // that cut it down to 32 bytes would open the message below and fail the test.
            const QByteArray wrong(size, '\x42');
            QVERIFY(seal(wrong, "data", {}).isEmpty());
            QByteArray out;
            QVERIFY(!openSealed(wrong, seal(key, "data", {}), {}, out));
            QVERIFY(sealChunk(wrong, sealedTaskId, 0, "data").isEmpty());
        }
    }

    void everySealHasItsOwnNonce()
    {
        const QByteArray a = seal(key, "same plaintext", "ad");
        const QByteArray b = seal(key, "same plaintext", "ad");
        QVERIFY(a != b);
        // Pins the difference to the nonce in front. With one key, plaintext and context, a
        // repeated nonce would give the same message twice.
        QVERIFY(a.first(12) != b.first(12));
        QByteArray out;
        // Each message carries its own nonce, so both open with nothing but the key and the
        // context.
        QVERIFY(openSealed(key, a, "ad", out));
        QVERIFY(openSealed(key, b, "ad", out));
        QCOMPARE(out, QByteArray("same plaintext"));
    }

    void theContextMustMatchExactly()
    {
        const QByteArray sealed = seal(key, "payload", "request:abc");
        QByteArray out;
        // Near misses: the last letter changed, one letter less, no context at all, and a longer
        // one that begins with the right context.
        for (const QByteArray& other : {QByteArray("request:abd"), QByteArray("request:ab"), QByteArray(),
                                        QByteArray("request:abc:v2")}) {
            // Refilled in each round, because a refused open empties it and the check below would
            // then prove nothing from the second round on.
            out = "left over";
            QVERIFY2(!openSealed(key, sealed, other, out), other.constData());
            QVERIFY(out.isEmpty());
        }
        // The context is right this time and the key has the right length, but other bytes.
        QVERIFY(!openSealed(QByteArray(32, '\x43'), sealed, "request:abc", out));
    }

    void anEmptyBlockMakesAFortyByteFrame()
    {
        const QByteArray frame = sealChunk(key, sealedTaskId, 3000000, {});
        // 8 bytes of position, 4 of length, then 28 for nonce and tag, with no ciphertext between
        // them: 8 + 4 + 28 = 40.
        QCOMPARE(frame.size(), 40);
        QCOMPARE(qFromBigEndian<quint64>(frame.constData()), quint64(3000000));
        QByteArray data("left over");
        QVERIFY(openChunk(key, sealedTaskId, 3000000, frame, data));
        QVERIFY(data.isEmpty());
    }

    void aFullChunkRoundTrips()
    {
        const QByteArray block = tone(chunkSize);
        const QByteArray frame = sealChunk(key, sealedTaskId, 2 * chunkSize, block);
        QCOMPARE(frame.size(), maxFrameSize);
        QByteArray data;
        QVERIFY(openChunk(key, sealedTaskId, 2 * chunkSize, frame, data));
        QCOMPARE(data, block);
    }

    void framesOpenOnlyWhereAndForWhomTheyWereMade()
    {
        // Sealed for the second chunk's position, so that there is a neighbour on either side, 0
        // and 2 * chunkSize, to try it at.
        const QByteArray frame = sealChunk(key, sealedTaskId, chunkSize, tone(500));
        QByteArray data;
        QVERIFY(!openChunk(key, sealedTaskId, 0, frame, data));
        QVERIFY(!openChunk(key, sealedTaskId, 2 * chunkSize, frame, data));
        QVERIFY(!openChunk(key, QStringLiteral("fedcba9876543210fedcba9876543210"), chunkSize, frame, data));
        QVERIFY(!openChunk(key, sealedTaskId, chunkSize, frame.chopped(1), data));
        QVERIFY(!openChunk(key, sealedTaskId, chunkSize, frame + 'x', data));
        // One byte less than the 40 of an empty frame.
        QVERIFY(!openChunk(key, sealedTaskId, chunkSize, frame.first(39), data));
        // The unchanged frame opens with the right arguments, so the refusals above came from what
        // each of them altered.
        QVERIFY(openChunk(key, sealedTaskId, chunkSize, frame, data));
    }

    void aLengthFieldOffByOneFails()
    {
        const QByteArray frame = sealChunk(key, sealedTaskId, 0, tone(100));
        for (const int delta : {-1, 1}) {
            QByteArray changed = frame;
            // The length stands behind the 8-byte position, in bytes 8 to 11. Here it says 99 or
            // 101 while the frame keeps its 140 bytes, made for 100.
            qToBigEndian<quint32>(quint32(100 + delta), changed.data() + 8);
            QByteArray data;
            QVERIFY(!openChunk(key, sealedTaskId, 0, changed, data));
            QVERIFY(data.isEmpty());
        }
    }

    void aLengthBeyondOneChunkFails()
    {
        QByteArray frame = sealChunk(key, sealedTaskId, 0, {});
        qToBigEndian<quint32>(quint32(chunkSize + 1), frame.data() + 8);
        // Makes the frame as long as its length field now claims, so that field and size agree and
        // the claimed length itself is what goes too far.
        frame.resize(40 + chunkSize + 1);
        QByteArray data;
        QVERIFY(!openChunk(key, sealedTaskId, 0, frame, data));
        QCOMPARE(frameSizeFor(quint32(chunkSize)), qint64(maxFrameSize));
        // One byte over a chunk has no frame size: the answer is -1, which callers must check
        // before using it as a count.
        QCOMPARE(frameSizeFor(quint32(chunkSize + 1)), qint64(-1));
    }

    // Header, nonce, ciphertext and tag: no single flipped bit goes unnoticed.
    void everyFlippedBitIsCaught()
    {
        // 48 bytes of data make a frame of 88 bytes, so 704 single-bit changes go through both
        // ways of opening.
        const QByteArray frame = sealChunk(key, sealedTaskId, chunkSize, tone(48));
        QByteArray data;
        for (qsizetype at = 0; at < frame.size(); ++at) {
            for (int bit = 0; bit < 8; ++bit) {
                QByteArray changed = frame;
                changed[at] = char(changed[at] ^ (1 << bit));
                QVERIFY2(!openChunk(key, sealedTaskId, chunkSize, changed, data),
                         qPrintable(QStringLiteral("byte %1 bit %2").arg(at).arg(bit)));
                QVERIFY(data.isEmpty());
                // Opened in place, a refused frame shows no plaintext either: the decrypted bytes are wiped.
                QByteArrayView inPlace("stale");
                // Comes after openChunk because it works inside changed: a refusal here wipes
                // bytes that the other call still needs.
                QVERIFY2(!openChunkInPlace(key, sealedTaskId, chunkSize, changed, inPlace),
                         qPrintable(QStringLiteral("in place: byte %1 bit %2").arg(at).arg(bit)));
                QVERIFY(inPlace.isEmpty());
                QVERIFY(!changed.contains(tone(48)));
            }
        }
    }

    // The links seal into and open from buffers they reuse frame after frame: an in-place frame is a frame like any
    // other, and a buffer that held a longer block before gets exactly the new one.
    void reusedBuffersHoldExactlyTheCurrentFrame()
    {
        QByteArray frame;
        QByteArray data;
        // The block shrinks from a full chunk to nothing and then grows again, so leftovers of a
        // longer block would show in a later round.
        for (const qsizetype size : {qsizetype(chunkSize), qsizetype(3000), qsizetype(0), qsizetype(chunkSize - 1)}) {
            const QByteArray block = tone(size);
            frame.resize(frameOverhead + size);
            // The plaintext goes where the ciphertext will stand. sealChunkInPlace gets no length
            // of its own: it follows from the frame's size less frameOverhead.
            std::copy(block.begin(), block.end(), frame.begin() + frameDataPosition);
            QVERIFY(sealChunkInPlace(key, sealedTaskId, 5 * chunkSize, frame));
            QCOMPARE(frame.size(), frameOverhead + size);
            QCOMPARE(qFromBigEndian<quint64>(frame.constData()), quint64(5 * chunkSize));
            QCOMPARE(qFromBigEndian<quint32>(frame.constData() + 8), quint32(size));
            QVERIFY(openChunk(key, sealedTaskId, 5 * chunkSize, frame, data));
            QVERIFY(data == block);
            QVERIFY(!openChunk(key, sealedTaskId, 4 * chunkSize, frame, data));
            QVERIFY(data.isEmpty());
            QByteArrayView opened;
            // A wrong position or a short key is refused without touching the frame, since it
            // still opens right after. The successful open comes last because it turns the
            // ciphertext into plaintext.
            QVERIFY(!openChunkInPlace(key, sealedTaskId, 4 * chunkSize, frame, opened));
            QVERIFY(openChunkInPlace(key.first(31), sealedTaskId, 5 * chunkSize, frame, opened) == false);
            QVERIFY(openChunkInPlace(key, sealedTaskId, 5 * chunkSize, frame, opened));
            QVERIFY(opened == block);
            // The result is a view into frame and not a copy, so it holds only until the next
            // round resizes or overwrites the buffer.
            QCOMPARE(opened.data(), frame.constData() + frameDataPosition);
        }
        // One byte too long to seal. The buffer must not keep its plaintext, or a caller that
        // missed the false could send it in the clear.
        QByteArray tooLong(frameOverhead + chunkSize + 1, 'x');
        QVERIFY(!sealChunkInPlace(key, sealedTaskId, 0, tooLong));
        QVERIFY(!tooLong.contains('x'));
        QByteArray shortKeyFrame(frameOverhead + 10, 'y');
        QVERIFY(!sealChunkInPlace(key.first(31), sealedTaskId, 0, shortKeyFrame));
        QVERIFY(!shortKeyFrame.contains('y'));
    }

    void randomBytesAreFreshAndExact()
    {
        // Two draws of 12 bytes agree by chance once in 2^96, so equal ones mean a broken source.
        const QByteArray a = randomBytes(12);
        const QByteArray b = randomBytes(12);
        QCOMPARE(a.size(), 12);
        QVERIFY(a != b);
        QVERIFY(randomBytes(0).isEmpty());
    }
};

ZORAVI_TEST_GUILESS_MAIN(SealingTest)
#include "tst_sealing.moc"
