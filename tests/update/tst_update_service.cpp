// The local service's update side end to end: "add-release" packs a build folder, the service signs the manifest
// with the key given at its start, and the program's own checks accept it with the matching public key only; the
// package it serves is the one the manifest describes.
#include "update_fixtures.h"

#include "platform/utf8_names_scope.h"
#include "service/app/http_service.h"
#include "service/jobs/update_releases.h"
#include "support/temp_tree.h"
#include "support/test_main.h"
#include "update/envelope.h"
#include "update/release.h"
#include "update/update_paths.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <archive.h>
#include <archive_entry.h>

using namespace zoravi;
using namespace zoravi::test;

namespace {

// Path relative to the build folder. It serves as the place the program is copied to, as the
// --executable argument and as the entry name expected in the package, so all three must stay
// equal.
const QString Executable = QStringLiteral("native/build/account-login/KorvexZoravi-test.exe");

// The status stays 0 when no HTTP answer arrived in time, so a comparison with 200 or with 404
// fails on a hang instead of passing by accident.
struct Answer {
    int status = 0;
    QByteArray body;
};

// Name → contents of every entry of a ZIP file.
QMap<QString, QByteArray> zipEntries(const QString& path)
{
    QMap<QString, QByteArray> entries;
    const zoravi::platform::Utf8NamesScope utf8Names;  // the names are UTF-8 whatever the locale
    archive* reader = archive_read_new();
    archive_read_support_format_zip(reader);
    // An archive that cannot be opened leaves the map empty, which the caller notices when it
    // compares the entry names.
    if (archive_read_open_filename(reader, QFile::encodeName(path).constData(), 65536) == ARCHIVE_OK) {
        archive_entry* entry = nullptr;
        // The loop ends at the first result other than ARCHIVE_OK, so the normal end and a damaged
        // header both stop it; entries lost that way are missing from the map.
        while (archive_read_next_header(reader, &entry) == ARCHIVE_OK) {
            QByteArray data;
            char buffer[65536];
            la_ssize_t got;
            // Zero means the end of the entry and a negative value an error. The 200000-byte file
            // needs at least four rounds, as three full buffers hold only 196608 bytes.
            while ((got = archive_read_data(reader, buffer, sizeof buffer)) > 0)
                data.append(buffer, got);
            // QMap sorts by name, so keys() does not depend on the order in the archive. A second
            // entry of the same name would replace the first.
            entries.insert(QString::fromUtf8(archive_entry_pathname_utf8(entry)), data);
        }
    }
    archive_read_free(reader);
    return entries;
}

}  // namespace

// The tests share one signing key and one build folder from initTestCase(), but each works in data
// folders of its own under dir, so a release added by one test is not seen by another. Keep those
// folder names distinct when adding a test.
class TestUpdateService : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    // Empty until initTestCase() fills it. The tests dereference it without asking, which holds
    // because Qt Test runs initTestCase() first and skips the tests when it fails.
    std::optional<SigningKey> key;
    QString keyFile;
    QString buildFolder;
    QNetworkAccessManager manager;

    // Waits with qWaitFor, which keeps handling this thread's events; the network manager works
    // asynchronously, and a plain blocking wait would keep the reply from ever finishing.
    Answer get(quint16 port, const QString& target)
    {
        QNetworkReply* reply = manager.get(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port) + target)));
        if (!QTest::qWaitFor([reply] { return reply->isFinished(); }, zoravi::test::HangGuardMs))
            return {};
        Answer answer { reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll() };
        reply->deleteLater();
        return answer;
    }

    // Gives a listening service that runs as long as the caller holds the pointer, or null when
    // listen() fails.
    std::unique_ptr<service::HttpService> serve(const QString& data, const QString& updateKey, QString* error = nullptr)
    {
        service::ServiceConfig config;
        config.dataDir = data;
        // With port 0 the system picks a free port, so callers must ask port() for the real one
        // after listen().
        config.port = 0;
        config.updateKeyFile = updateKey;
        auto running = std::make_unique<service::HttpService>(config);
        if (!running->listen()) {
            // The text is copied before the return, which destroys the service object it comes
            // from.
            if (error)
                *error = running->error();
            return nullptr;
        }
        return running;
    }

    // Runs the real service binary and returns its exit code. A failed start, a hang and a crash
    // all give -1, which cannot be mistaken for success.
    int addRelease(const QStringList& arguments, QByteArray* output = nullptr)
    {
        QProcess process;
        process.start(ZORAVI_SERVICE_BINARY, QStringList { "add-release" } + arguments);
        if (!process.waitForFinished(zoravi::test::HangGuardMs))
            return -1;
        if (output)
            *output = process.readAllStandardError();
        // An exit code means something only after a normal exit, hence the check before it is
        // used.
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }

private slots:
    void initTestCase()
    {
        key = makeSigningKey();
        keyFile = dir.filePath("update-key.pem");
        QVERIFY(writeFile(keyFile, key->privatePem));
        // The service refuses a key file that others may read, as
        // unusableSigningKeysStopTheService() shows, so the rights are narrowed before any test
        // uses the file.
        QVERIFY(QFile::setPermissions(keyFile, QFileDevice::ReadOwner | QFileDevice::WriteOwner));

        buildFolder = dir.filePath("build");
        // QFile::copy does not create folders, so the program's parent folders have to exist
        // first.
        QVERIFY(QDir().mkpath(QFileInfo(buildFolder + u'/' + Executable).absolutePath()));
        QVERIFY(QFile::copy(ZORAVI_TEST_RELEASE_PROGRAM, buildFolder + u'/' + Executable));
        QVERIFY(writeFile(buildFolder + "/ImageMagick/policy.xml", "<policymap/>\n"));
        // A non-ASCII folder and file name together with contents larger than one read buffer;
        // both are compared again after the download.
        QVERIFY(writeFile(buildFolder + "/share/图案/说明.txt", QByteArray(200000, 'z')));
    }

    void servedManifestVerifiesWithTheMatchingKeyOnly()
    {
        const QString data = dir.filePath("served");
        QByteArray output;
        QCOMPARE(addRelease({ buildFolder, "--executable", Executable, "--version", "V2.0", "--revision",
                              "202612070343", "--notes", "新版本说明", "--data", data },
                            &output),
                 0);
        QVERIFY2(output.contains("202612070343"), output.constData());
        // The older revision is added last. The manifest must still describe 202612070343, so the
        // service has to choose by revision and not by the order of adding.
        QCOMPARE(addRelease({ buildFolder, "--executable", Executable, "--version", "V1.9", "--revision",
                              "202612010000", "--data", data }),
                 0);

        QString error;
        const std::unique_ptr<service::HttpService> running = serve(data, keyFile, &error);
        QVERIFY2(running, qPrintable(error));
        const Answer manifest = get(running->port(), "/desktop-updates/stable-v1.json");
        QCOMPARE(manifest.status, 200);

        // verifyEnvelope() answers a refusal with an empty payload. A freshly made key and the
        // default key of the one-argument call must both refuse before the matching key is tried.
        QVERIFY(update::verifyEnvelope(manifest.body, makeSigningKey().publicKey).isEmpty());
        QVERIFY(update::verifyEnvelope(manifest.body).isEmpty());
        const QByteArray payload = update::verifyEnvelope(manifest.body, key->publicKey);
        QVERIFY(!payload.isEmpty());
        QString parseError;
        // Only the bytes that came out of the successful check are parsed, so the values compared
        // below are the signed ones.
        const std::optional<update::Release> release = update::parseRelease(payload, &parseError);
        QVERIFY2(release, qPrintable(parseError));
        QCOMPARE(release->revision, 202612070343);
        QCOMPARE(release->version, QStringLiteral("V2.0"));
        QCOMPARE(release->notes, QStringLiteral("新版本说明"));
        QCOMPARE(release->executable, Executable);
        QCOMPARE(release->exeSha256, update::sha256File(buildFolder + u'/' + Executable));
        // The port is known only once the service listens, long after add-release has ended, so
        // this address cannot have been fixed when the release was added.
        QCOMPARE(release->url,
                 QUrl(QStringLiteral("http://127.0.0.1:%1/desktop-updates/zoravi-202612070343.zip").arg(running->port())));

        // Only the path is taken from the address, because get() puts the host and port in front
        // itself.
        const Answer package = get(running->port(), release->url.path());
        QCOMPARE(package.status, 200);
        // Size and sha256 describe the whole ZIP file, while exeSha256, checked further down,
        // describes the program inside it.
        QCOMPARE(qint64(package.body.size()), release->bytes);
        QCOMPARE(QString::fromLatin1(QCryptographicHash::hash(package.body, QCryptographicHash::Sha256).toHex()),
                 release->sha256);
        const QString saved = dir.filePath("downloaded.zip");
        QVERIFY(writeFile(saved, package.body));
        const QMap<QString, QByteArray> entries = zipEntries(saved);
        QCOMPARE(entries.keys(), (QStringList { "ImageMagick/policy.xml", Executable, "share/图案/说明.txt" }));
        QCOMPARE(QString::fromLatin1(QCryptographicHash::hash(entries.value(Executable), QCryptographicHash::Sha256).toHex()),
                 release->exeSha256);
        QCOMPARE(entries.value("share/图案/说明.txt"), QByteArray(200000, 'z'));

        // Only recorded packages are served.
        QCOMPARE(get(running->port(), "/desktop-updates/zoravi-202612070344.zip").status, 404);
        QCOMPARE(get(running->port(), "/desktop-updates/release-202612070343.json").status, 404);
        // The escapes stand for "../". The slash is sent encoded, so the name stays one path
        // segment, and a server that decoded it carelessly would leave the updates folder.
        QCOMPARE(get(running->port(), "/desktop-updates/%2e%2e%2fservice.sqlite").status, 404);
    }

    void withoutAKeyOrAReleaseThereIsNoManifest()
    {
        const QString empty = dir.filePath("no-release");
        // A key without any release: the service starts, but has nothing to sign and answers 404.
        const std::unique_ptr<service::HttpService> keyed = serve(empty, keyFile);
        QVERIFY(keyed);
        QCOMPARE(get(keyed->port(), "/desktop-updates/stable-v1.json").status, 404);

        const QString data = dir.filePath("unkeyed");
        QCOMPARE(addRelease({ buildFolder, "--executable", Executable, "--version", "V2.0", "--revision",
                              "202612070343", "--data", data }),
                 0);
        // The opposite case, a release without a key. The service must still start and must not
        // hand out an unsigned manifest.
        const std::unique_ptr<service::HttpService> unkeyed = serve(data, QString());
        QVERIFY(unkeyed);
        QCOMPARE(get(unkeyed->port(), "/desktop-updates/stable-v1.json").status, 404);
    }

    void unusableSigningKeysStopTheService()
    {
        const QString open = dir.filePath("open.pem");
        QVERIFY(writeFile(open, key->privatePem));
        // The key itself is good here; the read right for others is the only reason to refuse it.
        QVERIFY(QFile::setPermissions(open, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther));
        const QString small = dir.filePath("small.pem");
        // A 1024-bit key with owner-only rights, so that its size is what gets it refused and not
        // its permissions.
        QVERIFY(writeFile(small, makeSigningKey(1024).privatePem));
        QVERIFY(QFile::setPermissions(small, QFileDevice::ReadOwner));
        const QString publicOnly = dir.filePath("public.pem");
        QVERIFY(writeFile(publicOnly, "-----BEGIN PUBLIC KEY-----\n-----END PUBLIC KEY-----\n"));
        QVERIFY(QFile::setPermissions(publicOnly, QFileDevice::ReadOwner));

        for (const QString& file : { open, small, publicOnly, dir.filePath("missing.pem") }) {
            QString error;
            // A null result means that listen() failed. An unusable key thus stops the whole
            // service, unlike a key that was not given at all, and the error must say why.
            QVERIFY2(!serve(dir.filePath("refused"), file, &error), qPrintable(file));
            QVERIFY(!error.isEmpty());
        }
    }

    // Each row changes one thing in a release that would otherwise be accepted.
    void releasesThatTheProgramWouldRefuseAreNotMade_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("executable");
        QTest::addColumn<QString>("extraFile");
        QTest::addColumn<bool>("link");

        QTest::newRow("version v2.0") << "v2.0" << Executable << "" << false;
        // In many regular expression engines "$" also matches just before a final line feed, so a
        // version check anchored that way would let this one through.
        QTest::newRow("version and a line feed") << "V2.0\n" << Executable << "" << false;
        QTest::newRow("version and CR LF") << "V2.0\r\n" << Executable << "" << false;
        QTest::newRow("program outside its folder") << "V2.0" << "KorvexZoravi-test.exe" << "" << false;
        QTest::newRow("no such program") << "V2.0" << "native/build/account-login/KorvexZoravi-x.exe" << "" << false;
        // Windows drops a dot at the end of a name, gives the colon a meaning of its own and
        // ignores case, so the names in this row and the next two could not be unpacked there as
        // they were packed.
        QTest::newRow("a name ending in a dot") << "V2.0" << Executable << "share/notes." << false;
        QTest::newRow("a name with a colon") << "V2.0" << Executable << "share/a:b" << false;
        QTest::newRow("names differing in case") << "V2.0" << Executable << "imagemagick/POLICY.xml" << false;
        QTest::newRow("a link") << "V2.0" << Executable << "" << true;
    }

    void releasesThatTheProgramWouldRefuseAreNotMade()
    {
        QFETCH(QString, version);
        QFETCH(QString, executable);
        QFETCH(QString, extraFile);
        QFETCH(bool, link);

        // Every row builds a folder of its own, since an extra file or link left in the shared
        // build folder would spoil the other tests.
        QTemporaryDir folder;
        QVERIFY(QDir().mkpath(QFileInfo(folder.filePath(Executable)).absolutePath()));
        QVERIFY(QFile::copy(ZORAVI_TEST_RELEASE_PROGRAM, folder.filePath(Executable)));
        QVERIFY(writeFile(folder.filePath("ImageMagick/policy.xml"), "<policymap/>\n"));
        if (!extraFile.isEmpty())
            QVERIFY(writeFile(folder.filePath(extraFile), "x"));
        // The link's own name is harmless. Following it would pack a file from outside the build
        // folder.
        if (link)
            QVERIFY(QFile::link("/etc/passwd", folder.filePath("share-passwd")));

        // All rows share this data folder, which works only because each of them must leave it
        // without a release.
        const QString data = dir.filePath("refusals");
        service::UpdateReleases releases(data);
        QString error;
        QVERIFY(!releases.add({ folder.path(), executable, version, 202612070343, QString() }, &error));
        QVERIFY(!error.isEmpty());
        QVERIFY(!releases.latest());
        // No half-made package may stay behind. A missing updates folder also gives an empty list
        // and is just as good.
        QVERIFY(QDir(data + "/updates").entryList(QDir::Files).isEmpty());
    }

    void aRevisionIsAddedOnce()
    {
        const QString data = dir.filePath("once");
        service::UpdateReleases releases(data);
        QString error;
        QVERIFY2(releases.add({ buildFolder, Executable, "V2.0", 202612070343, QString() }, &error), qPrintable(error));
        // The revision alone decides: another version under the same number is refused, and the
        // first record stays as it was.
        QVERIFY(!releases.add({ buildFolder, Executable, "V2.1", 202612070343, QString() }, &error));
        QCOMPARE(releases.latest()->version, QStringLiteral("V2.0"));
        QVERIFY(!releases.add({ buildFolder, Executable, "V2.1", 202611270319, QString() }, &error));
        // One character over the limit, as notes of 2000 characters are accepted in the next call.
        QVERIFY(!releases.add({ buildFolder, Executable, "V2.1", 202612070344, QString(2001, u'x') }, &error));
        // Control characters travel escaped, six bytes each: the payload would outgrow what the program reads.
        QVERIFY(releases.add({ buildFolder, Executable, "V2.1", 202612070345, QString(2000, u'说') }, &error));
        // 2000 escapes of six bytes make 12000 bytes, over the limit of 8192, while the 2000
        // Chinese characters before took three bytes each, 6000 in all, and fitted. The character
        // count alone is therefore not enough.
        QVERIFY(!releases.add({ buildFolder, Executable, "V2.2", 202612070346, QString(2000, QChar(1)) }, &error));
        QVERIFY2(error.contains("8192"), qPrintable(error));
    }
};

ZORAVI_TEST_GUILESS_MAIN(TestUpdateService)
#include "tst_update_service.moc"
