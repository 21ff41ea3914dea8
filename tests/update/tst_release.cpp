// Release payload validation, the release.json form, the update URL rule, the manifest address, the updates folder
// and the file digest.
#include "update_fixtures.h"

#include "support/test_main.h"
#include "update/release.h"
#include "update/update_paths.h"
#include "update/update_url.h"

#include <QJsonDocument>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace zoravi;
using namespace zoravi::test;

namespace {

// The one message parseRelease gives for a refused payload. The rejection rows share it, so they
// show that a payload is refused but not which rule refused it.
const QString Invalid = QStringLiteral("更新信息无效，请稍后重试");

// Builds the fixture payload with a single key changed, so a refused row can be put down to that
// key. An undefined value removes the key, as in the "missing" rows. A key the fixture lacks, such
// as "channel", is added instead.
QByteArray with(const char* key, const QJsonValue& value)
{
    QJsonObject object = validPayload();
    if (value.isUndefined())
        object.remove(QLatin1String(key));
    else
        object.insert(QLatin1String(key), value);
    return compact(object);
}

// The payload with one key's value replaced by raw JSON text, for numbers QJsonObject cannot write.
QByteArray withRaw(const char* key, const QByteArray& json)
{
    // The key first gets the text "@@", which serializes as a quoted string. The quotes are then
    // replaced along with the marker, so the raw text stands as a bare JSON token: "bytes":"@@"
    // becomes "bytes":1024.25. The marker must not occur elsewhere in the payload, because replace
    // changes each occurrence.
    QJsonObject object = validPayload();
    object.insert(QLatin1String(key), "@@");
    QByteArray text = compact(object);
    text.replace("\"@@\"", json);
    return text;
}

}  // namespace

// Qt Test runs a slot once per row of the slot with the same name plus _data, so payloadRules and
// updateUrlRule hold the checks while their _data slots hold the cases. The class shows no window,
// which is why the main macro at the end is the one without a GUI.
class TestRelease : public QObject {
    Q_OBJECT

private slots:
    void payloadRules_data()
    {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<bool>("accepted");

        QTest::newRow("valid") << compact(validPayload()) << true;
        // Unknown keys are ignored, which lets a publisher add fields without programs that use
        // this parser refusing the release.
        QTest::newRow("extra keys") << with("channel", "beta") << true;
        QTest::newRow("schema 2") << with("schema", 2) << false;
        QTest::newRow("schema missing") << with("schema", QJsonValue::Undefined) << false;
        QTest::newRow("schema as text") << with("schema", "1") << false;
        QTest::newRow("platform in other case") << with("platform", "Windows-x64") << false;

        // Both ends of the revision range are inclusive: 202611270320 passes and 202611270319 does
        // not, 999912319999 passes and 999912320000 does not.
        QTest::newRow("revision at the floor") << with("revision", qint64(202611270320)) << true;
        QTest::newRow("revision below the floor") << with("revision", qint64(202611270319)) << false;
        QTest::newRow("revision at the ceiling") << with("revision", qint64(999912319999)) << true;
        QTest::newRow("revision above the ceiling") << with("revision", qint64(999912320000)) << false;
        // A revision must be a whole number, but its spelling is free: 2.02612070343e11 equals
        // 202612070343 and is accepted. A leading plus sign is not valid JSON, and 1e400 is beyond
        // what a double can hold.
        QTest::newRow("revision with a fraction") << withRaw("revision", "202612070343.5") << false;
        QTest::newRow("revision written with exponent") << withRaw("revision", "2.02612070343e11") << true;
        QTest::newRow("revision as text") << with("revision", "202612070343") << false;
        QTest::newRow("revision negative") << withRaw("revision", "-202612070343") << false;
        QTest::newRow("revision with a plus sign") << withRaw("revision", "+202612070343") << false;
        QTest::newRow("revision overflowing") << withRaw("revision", "1e400") << false;
        QTest::newRow("revision as text with blanks") << with("revision", " 202612070343 ") << false;
        QTest::newRow("revision missing") << with("revision", QJsonValue::Undefined) << false;

        QTest::newRow("bytes 0") << with("bytes", 0) << false;
        QTest::newRow("bytes 1") << with("bytes", 1) << true;
        // 256 MiB is 256 * 1024 * 1024 = 268435456 bytes. The limit itself is accepted and one
        // byte more is refused, as is a size of 0.
        QTest::newRow("bytes 256 MiB") << with("bytes", 268435456) << true;
        QTest::newRow("bytes 256 MiB + 1") << with("bytes", 268435457) << false;
        QTest::newRow("bytes with a fraction") << withRaw("bytes", "1024.25") << false;
        QTest::newRow("bytes huge") << withRaw("bytes", "1e300") << false;
        QTest::newRow("bytes as text") << with("bytes", "1024") << false;

        // Upper-case hex digits are accepted here, and validPayloadFillsTheRecord shows that the
        // parser stores them in lower case.
        QTest::newRow("digest upper case") << with("sha256", QString(64, u'A')) << true;
        QTest::newRow("digest 63 digits") << with("sha256", QString(63, u'a')) << false;
        QTest::newRow("digest with a non-hex letter") << with("sha256", QString(63, u'a') + u'g') << false;
        QTest::newRow("program digest missing") << with("exe_sha256", QJsonValue::Undefined) << false;
        // Guards the end of the match. In Perl-style patterns a closing $ also matches just before
        // a final line feed, so 64 digits followed by a line feed could slip through. The version
        // and executable rows repeat this check for their own fields.
        QTest::newRow("digest and a line feed") << with("sha256", QString(64, u'a') + u'\n') << false;
        QTest::newRow("digest and CR LF") << with("sha256", QString(64, u'a') + QStringLiteral("\r\n")) << false;

        for (const char* version : { "V2.0", "版本1.0.6", "2026.12.07 R1.2", "V10.20.30" })
            QTest::addRow("version %s", version) << with("version", QString::fromUtf8(version)) << true;
        // Near misses of the accepted forms: a lower-case v, too few or too many number parts, a
        // missing blank before R. The row name puts the value in quotes so that the trailing blank
        // and the empty text can be seen in the test output.
        for (const char* version : { "V0.9", "v2.0", "版本1", "版本1.0.5.42", "2026.12.07R1.2", "V2.0 ", "" })
            QTest::addRow("version '%s'", version) << with("version", QString::fromUtf8(version)) << false;
        QTest::newRow("version and a line feed") << with("version", "V2.0\n") << false;
        QTest::newRow("version and CR LF") << with("version", "V2.0\r\n") << false;

        // The executable must lie directly in native/build/account-login, with a lower-case .exe
        // ending. A sub-folder, a dot-dot step or an underscore in the name is refused.
        QTest::newRow("executable in a sub-folder")
            << with("executable", "native/build/account-login/bin/KorvexZoravi-1.exe") << false;
        QTest::newRow("executable .EXE") << with("executable", "native/build/account-login/KorvexZoravi-1.EXE")
                                         << false;
        QTest::newRow("executable with an underscore")
            << with("executable", "native/build/account-login/KorvexZoravi-1_0.exe") << false;
        QTest::newRow("executable with a dot-dot")
            << with("executable", "native/build/account-login/../KorvexZoravi-1.exe") << false;
        QTest::newRow("executable and a line feed")
            << with("executable", "native/build/account-login/KorvexZoravi-1.exe\n") << false;
        QTest::newRow("executable and CR LF")
            << with("executable", "native/build/account-login/KorvexZoravi-1.exe\r\n") << false;

        // The limit counts UTF-16 units, not bytes. This character is one unit but three bytes in
        // UTF-8, so 2000 of them take 6000 bytes and still pass, while 2001 plain letters fail.
        // Missing notes are allowed.
        QTest::newRow("notes of 2000 units") << with("notes", QString(2000, u'注')) << true;
        QTest::newRow("notes of 2001 units") << with("notes", QString(2001, u'x')) << false;
        QTest::newRow("notes missing") << with("notes", QJsonValue::Undefined) << true;

        // The package ending must be lower-case .zip, on top of the address rule tested in
        // updateUrlRule. %2E is an escaped dot, so z%2Ezip names z.zip and passes.
        QTest::newRow("url .ZIP") << with("url", "http://127.0.0.1:47800/desktop-updates/z.ZIP") << false;
        QTest::newRow("url .zip spelled in escapes") << with("url", "http://127.0.0.1:47800/desktop-updates/z%2Ezip")
                                                     << true;
        QTest::newRow("url with a query") << with("url", "http://127.0.0.1:47800/desktop-updates/z.zip?a") << false;
        QTest::newRow("url with an empty fragment") << with("url", "http://127.0.0.1:47800/desktop-updates/z.zip#")
                                                    << false;
        QTest::newRow("url outside the folder") << with("url", "http://127.0.0.1:47800/other/z.zip") << false;
        QTest::newRow("url missing") << with("url", QJsonValue::Undefined) << false;

        QTest::newRow("not JSON") << QByteArray("{") << false;
        QTest::newRow("an array") << QByteArray("[]") << false;
        QByteArray large = compact(validPayload());
        // Drops the closing brace so that one more key can be appended. The added text has 8
        // characters before the padding and 2 after it, hence the 10: for a remaining size of 600
        // the padding is 15774, and 600 + 8 + 15774 + 2 = 16384.
        large.chop(1);
        large += ",\"pad\":\"" + QByteArray(16384 - large.size() - 10, 'x') + "\"}";
        QTest::newRow("16384 bytes") << large << true;
        // Inserts one more x before the closing quote and brace. The JSON stays valid, so the
        // length alone decides the refusal.
        large.insert(large.size() - 2, 'x');
        QTest::newRow("16385 bytes") << large << false;
    }

    void payloadRules()
    {
        QFETCH(QByteArray, payload);
        QFETCH(bool, accepted);
        // Starts with leftover text to show that parseRelease writes the error on both paths: it
        // must become a null string on success and the message on failure.
        QString error = QStringLiteral("stale");
        const std::optional<update::Release> release = update::parseRelease(payload, &error);
        QCOMPARE(bool(release), accepted);
        if (accepted)
            QVERIFY(error.isNull());
        else
            QCOMPARE(error, Invalid);
    }

    void validPayloadFillsTheRecord()
    {
        // Revision and package digest differ from the fixture defaults, so the record is seen to
        // take its values from this payload. The address checked below contains the same revision,
        // which the fixture puts into the file name.
        QJsonObject payload = validPayload(202612070400);
        payload.insert("sha256", QString(64, u'C'));
        const std::optional<update::Release> release = update::parseRelease(compact(payload));
        QVERIFY(release);
        QCOMPARE(release->revision, 202612070400);
        QCOMPARE(release->version, QStringLiteral("版本1.0.6"));
        QCOMPARE(release->sha256, QString(64, u'c'));
        QCOMPARE(release->exeSha256, QString(64, u'b'));
        QCOMPARE(release->executable, QStringLiteral("native/build/account-login/KorvexZoravi-1-0-6.exe"));
        QCOMPARE(release->notes, QStringLiteral("修复问题"));
        QCOMPARE(release->url, QUrl("http://127.0.0.1:47800/desktop-updates/zoravi-202612070400.zip"));
        QCOMPARE(release->bytes, 1048576);
        // The fixture revision must stay above the build revision of the program under test, or it
        // would no longer stand for a newer release.
        QVERIFY(release->revision > update::buildRevision);
    }

    void releaseJsonReadsBackAsTheSameRelease()
    {
        const update::Release release = *update::parseRelease(compact(validPayload()));
        const QJsonObject json = update::releaseJson(release);
        // Ten keys are the nine that carry or describe the release besides the notes, plus the
        // notes. Adding a field to the record means raising this number and reading the field back
        // in parseRelease.
        QCOMPARE(json.keys().size(), 10);
        QCOMPARE(json.value("schema").toInteger(), 1);
        QCOMPARE(json.value("platform").toString(), QStringLiteral("windows-x64"));
        QCOMPARE(json.value("revision").toInteger(), 202612070343);
        QCOMPARE(json.value("url").toString(), release.url.toString());
        QJsonObject active = json;
        // The extra "root" key and the indented layout must not disturb reading: the parser skips
        // the key, and the result still equals the release it came from.
        active.insert("root", "/somewhere");
        const std::optional<update::Release> readBack =
            update::parseRelease(QJsonDocument(active).toJson(QJsonDocument::Indented));
        QVERIFY(readBack);
        QCOMPARE(*readBack, release);
    }

    void updateUrlRule_data()
    {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("trusted");

        const QString production = QStringLiteral("https://api.zoravi.example");
        const QString loopback = QStringLiteral("http://127.0.0.1:47800");
        QTest::newRow("package") << production << "https://api.zoravi.example/desktop-updates/z-1.zip" << true;
        QTest::newRow("port 443") << production << "https://api.zoravi.example:443/desktop-updates/z.zip" << true;
        QTest::newRow("port 8443") << production << "https://api.zoravi.example:8443/desktop-updates/z.zip" << false;
        QTest::newRow("http") << production << "http://api.zoravi.example/desktop-updates/z.zip" << false;
        QTest::newRow("host in other case") << production << "https://API.zoravi.example/desktop-updates/z.zip"
                                            << true;
        QTest::newRow("another host") << production << "https://cdn.zoravi.example/desktop-updates/z.zip" << false;
        QTest::newRow("user info") << production << "https://u@api.zoravi.example/desktop-updates/z.zip" << false;
        QTest::newRow("query") << production << "https://api.zoravi.example/desktop-updates/z.zip?x=1" << false;
        // QUrl tells an empty query from an absent one, so a bare question mark is enough for a
        // refusal. The payload rows check the same for an empty fragment.
        QTest::newRow("empty query") << production << "https://api.zoravi.example/desktop-updates/z.zip?" << false;
        QTest::newRow("fragment") << production << "https://api.zoravi.example/desktop-updates/z.zip#a" << false;
        QTest::newRow("sub-folder") << production << "https://api.zoravi.example/desktop-updates/a/z.zip" << false;
        // %2F is an escaped slash. It must count as a folder step, or a/z.zip could be written as
        // a single file name.
        QTest::newRow("escaped slash") << production << "https://api.zoravi.example/desktop-updates/a%2Fz.zip"
                                       << false;
        QTest::newRow("other folder") << production << "https://api.zoravi.example/updates/z.zip" << false;
        QTest::newRow("escaped line feed") << production << "https://api.zoravi.example/desktop-updates/z%0A" << false;
        QTest::newRow("escaped CR LF") << production << "https://api.zoravi.example/desktop-updates/z%0D%0A" << false;
        QTest::newRow("loopback in a production build") << production << "http://127.0.0.1:47800/desktop-updates/z.zip"
                                                        << false;
        QTest::newRow("loopback build, any port") << loopback << "http://127.0.0.1:52011/desktop-updates/z.zip"
                                                  << true;
        QTest::newRow("loopback build, no port") << loopback << "http://127.0.0.1/desktop-updates/z.zip" << false;
        QTest::newRow("loopback build, localhost") << loopback << "http://localhost:47800/desktop-updates/z.zip"
                                                   << false;
        QTest::newRow("loopback build, query") << loopback << "http://127.0.0.1:47800/desktop-updates/z.zip?a"
                                               << false;
    }

    void updateUrlRule()
    {
        QFETCH(QString, base);
        QFETCH(QString, url);
        QFETCH(bool, trusted);
        QCOMPARE(update::isTrustedUpdateUrl(QUrl(url, QUrl::TolerantMode), QUrl(base)), trusted);
    }

    void manifestAddress()
    {
        QCOMPARE(update::defaultManifestUrl(QUrl("https://api.zoravi.example")),
                 QUrl("https://api.zoravi.example/desktop-updates/stable-v1.json"));
        QCOMPARE(update::defaultManifestUrl(QUrl("http://127.0.0.1:47800")),
                 QUrl("http://127.0.0.1:47800/desktop-updates/stable-v1.json"));
        // The built-in manifest address has to satisfy the address rule itself. It ends in .json,
        // so the .zip ending is demanded by parseRelease and not by isTrustedUpdateUrl.
        QVERIFY(update::isTrustedUpdateUrl(update::defaultManifestUrl()));
    }

    void updatesFolderAndDigest()
    {
        QTemporaryDir home;
        // HOME is pointed at a temporary folder before the paths are asked for, because
        // QStandardPaths derives them from it on Unix. The old value is put back before the digest
        // checks, which need just the temporary folder.
        const QByteArray previousHome = qgetenv("HOME");
        qputenv("HOME", QFile::encodeName(home.path()));
        QStandardPaths::setTestModeEnabled(true);
        QCOMPARE(update::updatesRoot(),
                 QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) + "/update-tests");
        QVERIFY(update::updatesRoot().startsWith(home.path()));
        QCOMPARE(update::activeReleasePath(), update::updatesRoot() + "/active.json");
        // Outside test mode the folder moves from "update-tests" to the one the real program uses.
        // These lines compare paths and create nothing there.
        QStandardPaths::setTestModeEnabled(false);
        QCOMPARE(update::updatesRoot(),
                 QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + "/KorvexZoravi/updates");
        qputenv("HOME", previousHome);

        QFile file(home.filePath("abc"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("abc");
        file.close();
        QCOMPARE(update::sha256File(file.fileName()),
                 QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
        // A file that cannot be opened and a folder both give an empty string rather than the
        // digest of no data, so a caller can tell failure from a real digest.
        QCOMPARE(update::sha256File(home.filePath("missing")), QString());
        QCOMPARE(update::sha256File(home.path()), QString());
    }
};

// The class with Q_OBJECT is defined in a .cpp file, so its generated moc code has to be included
// after it.
ZORAVI_TEST_GUILESS_MAIN(TestRelease)
#include "tst_release.moc"
