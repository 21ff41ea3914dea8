// The signed manifest envelope with keys made by the test: only the decoded payload bytes signed with the matching
// key pass, in strict standard Base64 and within the size limits; the key blob is read strictly.
#include "update_fixtures.h"

#include "support/test_main.h"
#include "update/envelope.h"
#include "update/update_key.h"

#include <QJsonDocument>
#include <QTest>

using namespace zoravi;
using namespace zoravi::test;

namespace {

// Checks which signed envelopes and which key blobs are accepted, using key pairs generated for
// the run. The tests start from one good envelope or blob and change it in a single respect, so a
// refusal points to one rule. Where size or form is under test the content is signed again, so
// that the signature cannot be the reason for the refusal. verifyEnvelope returns the decoded
// payload on success and an empty array on failure. withField replaces one member of an envelope
// and leaves the signature as it was.
QByteArray withField(const QByteArray& envelope, const char* key, const QJsonValue& value)
{
    QJsonObject object = QJsonDocument::fromJson(envelope).object();
    object.insert(QLatin1String(key), value);
    return compact(object);
}

}  // namespace

class TestEnvelope : public QObject {
    Q_OBJECT

    std::optional<SigningKey> key;
    // Makes signatures that are sound in themselves but belong to another key.
    std::optional<SigningKey> otherKey;
    QByteArray payload;

private slots:
    // Qt Test calls this before any data function, and those dereference both keys.
    void initTestCase()
    {
        key = makeSigningKey();
        otherKey = makeSigningKey();
        payload = compact(validPayload());
    }

    void keyBlobIsReadStrictly()
    {
        const QByteArray hex = key->publicKey.blobHex();
        // 566 digits are 283 bytes: six header fields of 4 bytes, a 3-byte exponent and the
        // 256-byte modulus of a 2048-bit key.
        QCOMPARE(hex.size(), 566);
        QVERIFY(hex.startsWith("52534131" "00080000" "03000000" "00010000" "00000000" "00000000" "010001"));
        const std::optional<update::UpdateKey> read = update::UpdateKey::fromBlobHex(hex);
        QVERIFY(read);
        QCOMPARE(read->blobHex(), hex);

        // Offsets count hex digits, not bytes, so each header field takes 8: bit length at 8,
        // exponent length at 16, modulus length at 24, exponent at 48 and modulus at 54.
        // Overwriting keeps the total length, so the length check cannot be what refuses these
        // blobs.
        const auto replaced = [&hex](int offset, const QByteArray& with) {
            QByteArray changed = hex;
            changed.replace(offset, with.size(), with);
            return changed;
        };
        const struct {
            const char* name;
            QByteArray blob;
        } refused[] = {
            { "empty", QByteArray() },
            { "one digit short", hex.left(565) },
            { "one byte more", hex + "00" },
            { "upper-case digits", hex.toUpper() },
            { "a blank", replaced(100, " ") },
            { "private-key magic", replaced(0, "52534132") },
            { "4096 bits claimed", replaced(8, "00100000") },
            { "exponent length 4", replaced(16, "04000000") },
            { "modulus length 255", replaced(24, "ff000000") },
            { "a prime length", replaced(32, "80000000") },
            { "even exponent", replaced(48, "010000") },
            { "exponent with a leading zero", replaced(48, "000003") },
            { "modulus without its top bit", replaced(54, "7f") },
        };
        // The name is passed as the failure message, as the cases run in one loop and not as
        // separate data rows.
        for (const auto& blob : refused)
            QVERIFY2(!update::UpdateKey::fromBlobHex(blob.blob), blob.name);
    }

    void builtInKeyIsPresent()
    {
        // The build's own key (a development pair in a loopback build) parses; nothing the tests sign matches it.
        QVERIFY(update::builtInUpdateKey());
        QVERIFY(update::verifyEnvelope(signedEnvelope(*key, payload)).isEmpty());
    }

    // The sizes lie on both sides of 2048, so neither a minimum nor a maximum alone would pass.
    void pemKeysOtherThanRsa2048AreRefused()
    {
        QVERIFY(!update::UpdateKey::fromPem(makeSigningKey(1024).privatePem));
        QVERIFY(!update::UpdateKey::fromPem(makeSigningKey(3072).privatePem));
        QVERIFY(!update::UpdateKey::fromPem("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"));
    }

    void onlyTheSignedDecodedPayloadPasses_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("accepted");

        const QByteArray signature = signBytes(*key, payload);
        const QByteArray good = envelopeOf(payload, signature);
        QTest::newRow("good") << good << true;

        QByteArray flipped = signature;
        // One bit changes and the length stays the same, so only the signature check itself can
        // refuse this row.
        flipped[100] = char(flipped[100] ^ 0x01);
        QTest::newRow("signature altered") << envelopeOf(payload, flipped) << false;
        QByteArray altered = payload;
        // Relies on validPayload containing this text. Without it, replace changes nothing and the
        // row fails because the envelope is still good.
        altered.replace("版本1.0.6", "版本1.0.7");
        QTest::newRow("payload altered") << envelopeOf(altered, signature) << false;
        // The blank means nothing to a JSON reader, but the signature covers the exact bytes.
        QTest::newRow("payload with a trailing blank") << envelopeOf(payload + ' ', signature) << false;
        QTest::newRow("signed by another key") << signedEnvelope(*otherKey, payload) << false;
        QTest::newRow("Base64 text signed instead of the bytes")
            << envelopeOf(payload, signBytes(*key, payload.toBase64())) << false;
        QTest::newRow("key id in other case")
            << envelopeOf(payload, signature, QStringLiteral("Zoravi-release-20261127")) << false;
        QTest::newRow("key id missing") << withField(good, "key_id", QJsonValue()) << false;
        QTest::newRow("extra keys ignored") << withField(good, "comment", "x") << true;

        // Base64: the standard alphabet in its canonical form only.
        const QString payloadText = QString::fromLatin1(payload.toBase64());
        // The two alphabets differ only in the characters for + and /, so the row needs a payload
        // whose Base64 contains at least one of them.
        QTest::newRow("payload in the URL alphabet")
            << withField(good, "payload", QString::fromLatin1(payload.toBase64(QByteArray::Base64UrlEncoding)))
            << false;
        QTest::newRow("payload with a line break")
            << withField(good, "payload", payloadText.left(40) + u'\n' + payloadText.mid(40)) << false;
        QTest::newRow("payload with a blank")
            << withField(good, "payload", payloadText.left(40) + u' ' + payloadText.mid(40)) << false;
        QByteArray unpadded = payload.toBase64(QByteArray::OmitTrailingEquals);
        // Base64 has padding only when the length is no multiple of 3. For other payloads this row
        // would equal the good one, so it is left out.
        if (unpadded != payload.toBase64())
            QTest::newRow("payload without padding") << withField(good, "payload", QString::fromLatin1(unpadded))
                                                     << false;
        QTest::newRow("payload as a number") << withField(good, "payload", 12) << false;
        // The signature matches, but an empty result already stands for failure, so an empty
        // payload cannot count as accepted.
        QTest::newRow("payload empty") << envelopeOf({}, signBytes(*key, {})) << false;
        // "QQ==" is "A"; "QR==" decodes to the same byte with unused bits set.
        QTest::newRow("unused bits set") << withField(envelopeOf("A", signBytes(*key, "A")), "payload", "QR==")
                                         << false;
        QTest::newRow("signature with non-Latin-1 text")
            << withField(good, "signature", QString::fromLatin1(signature.toBase64()).replace(0, 1, u'é')) << false;

        QByteArray large = compact(validPayload());
        large.chop(1);
        // Reopens the object by dropping its closing brace and adds a filler member. The 10 stands
        // for the 8 characters that open the member and the 2 that close it, so the total is
        // exactly 8192.
        large += ",\"pad\":\"" + QByteArray(8192 - large.size() - 10, 'x') + "\"}";
        QCOMPARE(large.size(), 8192);
        QTest::newRow("payload of 8192 bytes") << signedEnvelope(*key, large) << true;
        QByteArray tooLarge = large;
        // The extra byte goes before the closing quote and brace, so the payload remains valid
        // JSON. It is also signed again, which leaves its size as the only reason to refuse it.
        tooLarge.insert(tooLarge.size() - 2, 'x');
        QTest::newRow("payload of 8193 bytes") << signedEnvelope(*key, tooLarge) << false;

        // A signature by a 2048-bit key has 256 bytes. This row and the next two are one byte
        // short, one byte long, and of the 384 bytes a 3072-bit key makes.
        QTest::newRow("signature of 255 bytes") << envelopeOf(payload, signature.left(255)) << false;
        QTest::newRow("signature of 257 bytes") << envelopeOf(payload, signature + 'x') << false;
        QTest::newRow("signature of a 3072-bit key") << signedEnvelope(makeSigningKey(3072), payload) << false;

        QTest::newRow("not JSON") << QByteArray("{\"key_id\":") << false;
        QTest::newRow("an array") << QByteArray("[1,2]") << false;
        QTest::newRow("empty body") << QByteArray() << false;
    }

    void onlyTheSignedDecodedPayloadPasses()
    {
        QFETCH(QByteArray, body);
        QFETCH(bool, accepted);
        const QByteArray verified = update::verifyEnvelope(body, key->publicKey);
        if (accepted) {
            QVERIFY(!verified.isEmpty());
            // The result has to be the very bytes that were signed, not the JSON parsed and
            // written again.
            QCOMPARE(verified, QByteArray::fromBase64(QJsonDocument::fromJson(body)["payload"].toString().toLatin1()));
        } else {
            QVERIFY(verified.isEmpty());
        }
    }

    void bodyOfExactly16384BytesIsRead()
    {
        const QByteArray good = signedEnvelope(*key, payload);
        // Grows the envelope and not the payload, by a member that is not signed. Extra members
        // are ignored, so only the body's size can decide. The opening of the member is already
        // counted in body.size() here, so just the closing 2 characters are subtracted.
        const auto padded = [&good](qsizetype size) {
            QByteArray body = good;
            body.chop(1);
            body += ",\"pad\":\"";
            body += QByteArray(size - body.size() - 2, 'x') + "\"}";
            return body;
        };
        QCOMPARE(padded(16384).size(), 16384);
        QVERIFY(!update::verifyEnvelope(padded(16384), key->publicKey).isEmpty());
        QCOMPARE(padded(16385).size(), 16385);
        QVERIFY(update::verifyEnvelope(padded(16385), key->publicKey).isEmpty());
    }
};

ZORAVI_TEST_GUILESS_MAIN(TestEnvelope)
#include "tst_envelope.moc"
