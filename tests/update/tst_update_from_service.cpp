// A whole update from the real local service: "add-release" packs a build folder, the service signs the manifest,
// and the version dialog checks it, downloads the package through the system's curl, unpacks and installs it, and
// starts the new program to activate itself. The installed folder then passes the checks activation makes.
#include "update_fixtures.h"
#include "support/temp_tree.h"
#include "support/test_main.h"

#include "service/app/http_service.h"
#include "update/handover.h"
#include "update/pending_release.h"
#include "update/release_folder.h"
#include "update/update_check.h"
#include "update/update_dialog.h"
#include "update/update_paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace zoravi;
using namespace std::chrono_literals;

namespace {

const QString NextExecutable = QStringLiteral("native/build/account-login/KorvexZoravi-next.exe");

}  // namespace

class UpdateFromServiceTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(QDir(update::updatesRoot()).removeRecursively());
    }

    void wholeUpdate()
    {
        QTemporaryDir dir;
        const test::SigningKey key = test::makeSigningKey();
        const QString keyFile = dir.filePath("update-key.pem");
        QVERIFY(test::writeFile(keyFile, key.privatePem));
        QVERIFY(QFile::setPermissions(keyFile, QFileDevice::ReadOwner | QFileDevice::WriteOwner));

        // A build folder as a packager would hand it over: the program, its libraries and data.
        const QString build = dir.filePath("build");
        QVERIFY(QDir().mkpath(QFileInfo(build + u'/' + NextExecutable).absolutePath()));
        QVERIFY(QFile::copy(QStringLiteral(ZORAVI_TEST_RELEASE_PROGRAM), build + u'/' + NextExecutable));
        QByteArray palette(400000, Qt::Uninitialized);
        for (int i = 0; i < palette.size(); ++i)
            palette[i] = char((i / 3 + (i % 613)) & 0xff);
        QVERIFY(test::writeFile(build + "/native/lib/palette.bin", palette));
        QVERIFY(test::writeFile(build + "/share/图案/说明.txt", "新花型"));

        const QString data = dir.filePath("service");
        QProcess add;
        add.start(QStringLiteral(ZORAVI_SERVICE_BINARY),
                  { "add-release", build, "--executable", NextExecutable, "--version", "V2.0", "--revision",
                    QString::number(update::buildRevision + 1), "--notes", "新版本", "--data", data });
        QVERIFY(add.waitForFinished(zoravi::test::HangGuardMs));
        QVERIFY2(add.exitCode() == 0, add.readAllStandardError().constData());

        service::ServiceConfig config;
        config.dataDir = data;
        config.port = 0;
        config.updateKeyFile = keyFile;
        service::HttpService running(config);
        QVERIFY2(running.listen(), qPrintable(running.error()));

        QWidget window;
        window.show();
        int quits = 0;
        update::DialogSettings settings;
        settings.key = key.publicKey;
        settings.minimumFreeBytes = 0;
        settings.restartDelay = 10ms;
        settings.quitApplication = [&quits] { ++quits; };
        const QUrl manifest(QStringLiteral("http://127.0.0.1:%1/desktop-updates/stable-v1.json").arg(running.port()));

        // The periodic check finds the release and offers it as a mandatory update.
        update::runAutomaticCheck(&window, { manifest, settings });
        auto* dialog = window.findChild<update::Dialog*>(QStringLiteral("desktopUpdateDialog"));
        QVERIFY(dialog);
        QTRY_COMPARE_WITH_TIMEOUT(dialog->state(), update::Available, zoravi::test::HangGuardMs);
        QVERIFY(dialog->isVisible());
        QVERIFY(dialog->isMandatory());
        QCOMPARE(dialog->candidate()->notes, QStringLiteral("新版本"));

        dialog->download();
        QTRY_COMPARE_WITH_TIMEOUT(dialog->state(), update::Restarting, zoravi::test::HangGuardMs);
        const QString readyDir = dialog->readyDir();
        QVERIFY(readyDir.startsWith(update::releasesFolder() + u'/'));
        QCOMPARE(update::readPendingRelease(), readyDir);
        QCOMPARE(QFile(readyDir + "/native/lib/palette.bin").size(), palette.size());
        QVERIFY(QFileInfo::exists(readyDir + "/share/图案/说明.txt"));

        // What activation checks before it records the release: the kept envelope and the program's digest.
        const std::optional<update::Release> kept = update::verifiedReleaseOf(readyDir, key.publicKey);
        QVERIFY(kept);
        QCOMPARE(*kept, *dialog->candidate());
        QCOMPARE(update::resolveReleaseExecutable(readyDir, *kept),
                 QFileInfo(readyDir + u'/' + NextExecutable).canonicalFilePath());

        const QStringList started = test::waitForStart(QFileInfo(readyDir + u'/' + NextExecutable).absolutePath());
        QCOMPARE(started.value(0), QFileInfo(readyDir + u'/' + NextExecutable).absolutePath());
        QCOMPARE(started.mid(1), (QStringList{ QStringLiteral("--activate-update"),
                                               QString::number(QCoreApplication::applicationPid()), readyDir }));
        QTRY_COMPARE(quits, 1);
        QVERIFY(QDir(update::updatesRoot() + "/staging").isEmpty());
        delete dialog;
    }
};

ZORAVI_TEST_MAIN(UpdateFromServiceTest)
#include "tst_update_from_service.moc"
