/*
 * Checks authenticated encryption against a published test vector, then against altered, empty and
 * wrongly sized input. seal returns the ciphertext with the tag appended, and open takes that same
 * layout and yields a value only if the tag fits. sealInto and openInto do the same work on the
 * caller's buffers, with the tag held apart. The last case covers the random bytes used for keys
 * and nonces, and the wiping of secrets.
 */
#include "platform/aead.h"
#include "platform/secure_random.h"
#include "support/test_main.h"

#include <QTest>

namespace aead = zoravi::platform::aead;

namespace {

// The GCM paper's test case 16: AES-256, 96-bit IV, associated data, plaintext not a multiple of the block size.
const QByteArray VectorKey = QByteArray::fromHex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
const QByteArray VectorNonce = QByteArray::fromHex("cafebabefacedbaddecaf888");
// 60 bytes long: three full 16-byte blocks and a last one of 12.
const QByteArray VectorPlain = QByteArray::fromHex(
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39");
const QByteArray VectorAad = QByteArray::fromHex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
const QByteArray VectorCipher = QByteArray::fromHex(
    "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662");
const QByteArray VectorTag = QByteArray::fromHex("76fc6ece0f4e1768cddf8853bb2d551b");

}  // namespace

class TestAead : public QObject {
    Q_OBJECT

private slots:
    // Each direction is compared with the vector by itself. A round trip alone would also pass if
    // both directions shared the same mistake.
    void matchesKnownAnswer()
    {
        QCOMPARE(aead::seal(VectorKey, VectorNonce, VectorPlain, VectorAad), VectorCipher + VectorTag);
        const auto plain = aead::open(VectorKey, VectorNonce, VectorCipher + VectorTag, VectorAad);
        QVERIFY(plain);
        QCOMPARE(*plain, VectorPlain);
    }

    void sealsInPlace()
    {
        QByteArray buffer = VectorPlain;
        std::uint8_t tag[aead::TagSize];
        auto* bytes = reinterpret_cast<std::uint8_t*>(buffer.data());
        // Input and output are the same pointer here, so the plaintext is overwritten by its
        // ciphertext; openInto below turns it back in the same buffer.
        QVERIFY(aead::sealInto(VectorKey, VectorNonce, bytes, std::size_t(buffer.size()), VectorAad, bytes, tag));
        QCOMPARE(buffer, VectorCipher);
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(tag), aead::TagSize), VectorTag);
        QVERIFY(aead::openInto(VectorKey, VectorNonce, bytes, std::size_t(buffer.size()), VectorAad, tag, bytes));
        QCOMPARE(buffer, VectorPlain);
    }

    // Every change to what the tag covers must make opening fail, and no unverified plaintext may come out.
    void refusesAnyChange_data()
    {
        QTest::addColumn<int>("what");
        QTest::newRow("ciphertext byte") << 0;
        QTest::newRow("tag byte") << 1;
        QTest::newRow("associated data") << 2;
        QTest::newRow("other key") << 3;
        QTest::newRow("other nonce") << 4;
        QTest::newRow("truncated") << 5;
        QTest::newRow("shorter than a tag") << 6;
    }

    // Each row changes one thing and leaves the rest as in the vector, so a refusal can be traced
    // to that change alone.
    void refusesAnyChange()
    {
        QFETCH(int, what);
        QByteArray sealed = VectorCipher + VectorTag;
        QByteArray key = VectorKey, nonce = VectorNonce, aad = VectorAad;
        switch (what) {
        case 0: sealed[7] = char(sealed[7] ^ 0x01); break;
        // The tag sits at the end, so the last byte belongs to it.
        case 1: sealed[sealed.size() - 1] = char(sealed[sealed.size() - 1] ^ 0x80); break;
        case 2: aad.append('x'); break;
        case 3: key[0] = char(key[0] ^ 1); break;
        case 4: nonce[11] = char(nonce[11] ^ 1); break;
        // With one byte taken out of the ciphertext, the last 16 bytes are still the intact tag,
        // but only 59 bytes of ciphertext stand before it.
        case 5: sealed.remove(3, 1); break;
        case 6: sealed = sealed.left(aead::TagSize - 1); break;
        }
        QVERIFY(!aead::open(key, nonce, sealed, aad));

        // Too short to hold a tag, so there is no ciphertext length to pass on: the subtraction
        // below would give -1.
        if (sealed.size() < aead::TagSize)
            return;
        // Filled with a visible byte first, so that the zeros expected afterwards must have been
        // written by openInto when it refused the input.
        QByteArray out(sealed.size() - aead::TagSize, 'p');
        const auto* in = reinterpret_cast<const std::uint8_t*>(sealed.constData());
        QVERIFY(!aead::openInto(key, nonce, in, std::size_t(out.size()), aad, in + out.size(),
                                reinterpret_cast<std::uint8_t*>(out.data())));
        QCOMPARE(out, QByteArray(out.size(), '\0'));
    }

    // With nothing to encrypt, the result is the tag alone, and it still covers the associated
    // data. Opening gives an optional that holds an empty array, which differs from the empty
    // optional of a refusal; callers must test the optional, not the length.
    void emptyPlaintextStillAuthenticates()
    {
        const QByteArray key = zoravi::platform::secureRandomBytes(aead::KeySize);
        const QByteArray nonce = zoravi::platform::secureRandomBytes(aead::NonceSize);
        const QByteArray sealed = aead::seal(key, nonce, {}, "header");
        QCOMPARE(sealed.size(), aead::TagSize);
        QCOMPARE(aead::open(key, nonce, sealed, "header"), std::optional<QByteArray>(QByteArray()));
        QVERIFY(!aead::open(key, nonce, sealed, "other"));
    }

    void refusesWrongSizes()
    {
        // An empty array is how seal reports failure. It cannot be mistaken for a result, since
        // even empty plaintext gives a full tag. A 16-byte key is refused, not used as a shorter
        // AES key.
        QVERIFY(aead::seal(VectorKey.left(16), VectorNonce, "x", {}).isEmpty());
        QVERIFY(aead::seal(VectorKey, VectorNonce.left(8), "x", {}).isEmpty());
        // A nonce one byte too long is refused, not cut to size.
        QVERIFY(!aead::open(VectorKey, VectorNonce + "x", VectorCipher + VectorTag, VectorAad));
    }

    void randomBytesAreFreshAndCleansed()
    {
        const QByteArray a = zoravi::platform::secureRandomBytes(32);
        const QByteArray b = zoravi::platform::secureRandomBytes(32);
        QCOMPARE(a.size(), 32);
        // Two equal draws of 32 random bytes are too unlikely to matter, so equality here would
        // mean a broken source.
        QVERIFY(a != b);
        QVERIFY(zoravi::platform::secureRandomBytes(0).isEmpty());

        QByteArray secret = a;
        const QByteArray shared = secret;  // a copy sharing the data must keep its bytes
        zoravi::platform::cleanse(secret);
        // cleanse leaves the array empty, not merely filled with zeros of the old length.
        QVERIFY(secret.isEmpty());
        QCOMPARE(shared, a);
    }
};

ZORAVI_TEST_GUILESS_MAIN(TestAead)
#include "tst_aead.moc"
