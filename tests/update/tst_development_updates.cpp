// The development setup: scripts/local-service.sh starts the local service with the build's development update
// key, so the manifest the program's update check fetches from the loopback service verifies with that key.
#include "update_fixtures.h"
#include "support/temp_tree.h"
#include "support/test_main.h"

#include "update/envelope.h"
#include "update/release.h"

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

using namespace zoravi;
using namespace zoravi::test;

namespace {

// Stops the service the script started, by its recorded process id.
struct StartedService {
    // Set before the script runs and read only on destruction, so the service is also stopped when
    // a failed check leaves the test early. A missing file means there is nothing to stop.
    QString pidFile;
    ~StartedService()
    {
        QFile file(pidFile);
        if (!file.open(QIODevice::ReadOnly))
            return;
        const pid_t pid = pid_t(file.readAll().trimmed().toLongLong());
        // Text that is not a number reads as 0. To kill, 0 means the caller's own process group
        // and -1 every process it may signal, so only ids above 1 are used.
        if (pid > 1) {
            ::kill(pid, SIGTERM);
            // Signal 0 delivers nothing and only asks whether the process exists. The wait lets
            // the service end before the temporary folder, declared earlier in the test and so
            // destroyed later, is removed.
            [[maybe_unused]] const bool ended = QTest::qWaitFor([pid] { return ::kill(pid, 0) != 0; }, zoravi::test::HangGuardMs);
        }
    }
};

}  // namespace

class TestDevelopmentUpdates : public QObject {
    Q_OBJECT

private slots:
    // Builds a small build folder and home, adds a release, runs the real script and fetches the
    // manifest over HTTP. The public half of the key written into the build folder then has to
    // verify it.
    void localServiceSignsWithTheBuildsDevelopmentKey()
    {
        QTemporaryDir root;
        const QString build = root.filePath("build");
        const QString home = root.filePath("home");
        // Port 0 lets the system pick a free port. The probe is closed again because the service
        // has to listen on that number itself.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        const quint16 port = probe.serverPort();
        probe.close();

        QVERIFY(QDir().mkpath(build + "/bin"));
        QVERIFY(QFile::link(ZORAVI_SERVICE_BINARY, build + "/bin/zoravi-service"));
        // The script is given only the build folder, so this line is how the chosen port reaches
        // it.
        QVERIFY(writeFile(build + "/CMakeCache.txt",
                          QStringLiteral("ZORAVI_SERVICE_URL:STRING=http://127.0.0.1:%1\n").arg(port).toUtf8()));
        const SigningKey key = makeSigningKey();
        const QString keyFile = build + "/update-signing/development-private.pem";
        QVERIFY(writeFile(keyFile, key.privatePem));
        QVERIFY(QFile::setPermissions(keyFile, QFileDevice::ReadOwner | QFileDevice::WriteOwner));

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("HOME", home);
        environment.insert("XDG_DATA_HOME", home + "/data");
        environment.insert("XDG_STATE_HOME", home + "/state");
        QVERIFY(writeFile(home + "/state/zoravi-service/local-account-asked", {}));
        // Declared before the script starts, so every later exit from the test runs its
        // destructor.
        StartedService started { home + "/state/zoravi-service/service.pid" };

        const QString releaseFolder = root.filePath("release");
        const QString executable = "native/build/account-login/KorvexZoravi-dev.exe";
        QVERIFY(QDir().mkpath(releaseFolder + "/native/build/account-login"));
        QVERIFY(QFile::copy(ZORAVI_TEST_RELEASE_PROGRAM, releaseFolder + u'/' + executable));
        // This process does not get the changed environment, so the data folder is passed
        // explicitly. It has to be the one the service uses under XDG_DATA_HOME, or the manifest
        // would not offer this release.
        QProcess add;
        add.start(ZORAVI_SERVICE_BINARY, { "add-release", releaseFolder, "--executable", executable, "--version",
                                           "V1.1", "--revision", "202612080000", "--data", home + "/data/zoravi-service" });
        QVERIFY(add.waitForFinished(zoravi::test::HangGuardMs));
        QCOMPARE(add.exitCode(), 0);

        QProcess script;
        script.setProcessEnvironment(environment);
        script.setProcessChannelMode(QProcess::MergedChannels);
        script.start(ZORAVI_SOURCE_DIR "/scripts/local-service.sh", { build });
        // With its input closed, a script that asks a question reads end of file instead of
        // waiting for an answer.
        script.closeWriteChannel();
        QVERIFY(script.waitForFinished(zoravi::test::HangGuardMs));
        const QByteArray output = script.readAll();
        QVERIFY2(script.exitCode() == 0 && output.contains("Starting the local service"), output.constData());

        QNetworkAccessManager manager;
        QNetworkReply* reply = manager.get(QNetworkRequest(
            QUrl(QStringLiteral("http://127.0.0.1:%1/desktop-updates/stable-v1.json").arg(port))));
        // qWaitFor runs the event loop, which the reply needs in order to make progress.
        QVERIFY(QTest::qWaitFor([reply] { return reply->isFinished(); }, zoravi::test::HangGuardMs));
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
        // An envelope that does not verify gives an empty payload, which cannot carry the revision
        // expected below.
        const QByteArray payload = update::verifyEnvelope(reply->readAll(), key.publicKey);
        delete reply;
        const std::optional<update::Release> release = update::parseRelease(payload);
        QVERIFY(release);
        QCOMPARE(release->revision, 202612080000);
        QCOMPARE(release->url.port(), int(port));
    }
};

ZORAVI_TEST_GUILESS_MAIN(TestDevelopmentUpdates)
#include "tst_development_updates.moc"
