/*
 * Makes signing keys, signed manifests and installed releases for the update tests. A payload is
 * built as a JSON object, turned into bytes by compact(), signed by signBytes() and wrapped by
 * envelopeOf(). installRelease() goes the whole way and lays out a release folder with its records
 * on disk. The signature covers the exact payload bytes, so a payload has to be complete before it
 * is signed. Setup that fails in key making or installing ends the test program with qFatal, so
 * callers get no error to check.
 */
#include "update_fixtures.h"

#include "update/envelope.h"
#include "update/release_folder.h"
#include "update/update_paths.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QTest>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

namespace zoravi::test {

// A file that cannot be opened gives the same empty result as an empty file.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString sha256Hex(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

SigningKey makeSigningKey(int bits)
{
    // OpenSSL reads the key size from a variable argument list as size_t, so the cast is required.
    EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(bits));
    if (!raw)
        qFatal("cannot make an RSA key");
    // Copies of a SigningKey share the pair, and the last one frees it.
    std::shared_ptr<EVP_PKEY> pair(raw, EVP_PKEY_free);
    BIO* bio = BIO_new(BIO_s_mem());
    // No cipher is given, so the PEM text is unencrypted and needs no password.
    PEM_write_bio_PrivateKey(bio, raw, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    // The memory belongs to the BIO, so the bytes are copied before it is freed.
    const QByteArray pem(data, int(size));
    BIO_free(bio);
    std::optional<update::UpdateKey> publicKey = update::UpdateKey::fromPem(pem);
    if (bits == 2048 && !publicKey)
        qFatal("the test key does not read back");
    if (!publicKey) {
        // Keys of other sizes only sign; the public half is never used.
        static const SigningKey other = makeSigningKey(2048);
        // This public key does not belong to the pair, so nothing signed with such a key verifies
        // against it. The inner call asks for 2048 bits and therefore never gets here itself.
        publicKey = other.publicKey;
    }
    return SigningKey { pair, *publicKey, pem };
}

QByteArray signBytes(const SigningKey& key, const QByteArray& bytes)
{
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_PKEY_CTX* keyContext = nullptr;
    size_t length = 0;
    QByteArray signature;
    // The first EVP_DigestSign only asks for the length, 256 bytes with a 2048-bit key. keyContext
    // belongs to context and must not be freed separately.
    if (EVP_DigestSignInit_ex(context, &keyContext, "SHA256", nullptr, nullptr, key.pair.get(), nullptr) == 1
        && EVP_PKEY_CTX_set_rsa_padding(keyContext, RSA_PKCS1_PADDING) == 1
        && EVP_DigestSign(context, nullptr, &length, reinterpret_cast<const uchar*>(bytes.constData()),
                          size_t(bytes.size()))
            == 1) {
        signature.resize(qsizetype(length));
        if (EVP_DigestSign(context, reinterpret_cast<uchar*>(signature.data()), &length,
                           reinterpret_cast<const uchar*>(bytes.constData()), size_t(bytes.size()))
            != 1)
            signature.clear();
        signature.resize(qsizetype(length));
    }
    EVP_MD_CTX_free(context);
    return signature;
}

// Takes any signature without checking it, so a test can also build envelopes that must be
// refused. Base64 carries the signed bytes through JSON unchanged.
QByteArray envelopeOf(const QByteArray& payload, const QByteArray& signature, const QString& keyId)
{
    return compact(QJsonObject { { "key_id", keyId },
                                 { "payload", QString::fromLatin1(payload.toBase64()) },
                                 { "signature", QString::fromLatin1(signature.toBase64()) } });
}

QByteArray signedEnvelope(const SigningKey& key, const QByteArray& payload)
{
    return envelopeOf(payload, signBytes(key, payload));
}

// The revision also appears in the address, so pass another one here rather than changing the
// field afterwards. The digests only have the right form and match no file.
QJsonObject validPayload(qint64 revision)
{
    return QJsonObject {
        { "schema", 1 },
        { "platform", "windows-x64" },
        { "revision", revision },
        { "bytes", 1048576 },
        { "version", "版本1.0.6" },
        { "sha256", QString(64, u'a') },
        { "exe_sha256", QString(64, u'b') },
        { "executable", "native/build/account-login/KorvexZoravi-1-0-6.exe" },
        { "notes", "修复问题" },
        { "url", QStringLiteral("http://127.0.0.1:47800/desktop-updates/zoravi-%1.zip").arg(revision) },
    };
}

QByteArray compact(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QString installRelease(const SigningKey& key, qint64 revision, const QString& tag, update::Release* release)
{
    const QString folder = update::releasesFolder() + QStringLiteral("/%1-%2").arg(revision).arg(tag);
    QJsonObject payload = validPayload(revision);
    const QString executable = payload.value("executable").toString();
    const QString program = folder + u'/' + executable;
    if (!QDir().mkpath(QFileInfo(program).absolutePath()) || !QFile::copy(ZORAVI_TEST_RELEASE_PROGRAM, program))
        qFatal("cannot lay out the release folder");
    // The real digest has to be in place before the payload is turned into bytes and signed.
    payload.insert("exe_sha256", update::sha256File(program));
    const QByteArray bytes = compact(payload);
    *release = *update::parseRelease(bytes);
    if (!update::writeReleaseRecords(folder, *release, signedEnvelope(key, bytes)))
        qFatal("cannot write the release records");
    return folder;
}

QStringList waitForStart(const QString& programFolder, int timeoutMs)
{
    QFile file(programFolder + QStringLiteral("/started.txt"));
    // Only the file's existence is awaited; on a timeout the list is empty.
    if (!QTest::qWaitFor([&file] { return file.exists(); }, timeoutMs) || !file.open(QIODevice::ReadOnly))
        return {};
    QStringList lines = QString::fromUtf8(file.readAll()).split(u'\n');
    // Text ending in a line feed splits into one empty piece too many: "a\nb\n" gives "a", "b" and
    // "".
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

}  // namespace zoravi::test
