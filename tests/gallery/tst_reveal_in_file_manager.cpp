#include "gallery/file_actions.h"

#include "support/temp_tree.h"
#include "support/test_main.h"
#include "support/url_catcher.h"

#include <QDBusConnection>
#include <QDesktopServices>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

using namespace zoravi;

namespace {

// A stand-in file manager on a private session bus.
class FileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    QStringList shown;
public slots:
    void ShowItems(const QStringList& uris, const QString&) { shown += uris; }
};

}  // namespace

class TestRevealInFileManager : public QObject {
    Q_OBJECT

private:
    QProcess bus;
    QTemporaryDir dir;

private slots:
    void initTestCase()
    {
        // Before anything touches the session bus: it is read once per process.
        // A slow start on a loaded machine is waited for; only a missing program is a reason to skip.
        bus.start("dbus-daemon", { "--session", "--nofork", "--print-address" });
        if (!bus.waitForStarted(zoravi::test::HangGuardMs) && bus.error() == QProcess::FailedToStart)
            QSKIP("dbus-daemon is not installed (Debian package dbus-daemon, installed by scripts/setup.sh)");
        QVERIFY2(QTest::qWaitFor([this] { return bus.canReadLine() || bus.state() != QProcess::Running; },
                                 zoravi::test::HangGuardMs),
                 "dbus-daemon did not say its address");
        QVERIFY2(bus.canReadLine(), bus.readAllStandardError().constData());
        qputenv("DBUS_SESSION_BUS_ADDRESS", bus.readLine().trimmed());
        QVERIFY(QDBusConnection::sessionBus().isConnected());
    }

    void cleanupTestCase()
    {
        bus.kill();
        bus.waitForFinished(zoravi::test::HangGuardMs);
    }

    void theFileManagerShowsTheFileSelected()
    {
        QVERIFY(test::writeFile(dir.path() + "/shown.png"));
        test::UrlCatcher catcher;

        // No file manager on the bus: the folder is opened instead.
        QVERIFY(revealInExplorer(dir.path() + "/shown.png"));
        QCOMPARE(catcher.urls, QList<QUrl>({ QUrl::fromLocalFile(dir.path()) }));

        FileManager manager;
        QDBusConnection connection = QDBusConnection::sessionBus();
        QVERIFY(connection.registerService("org.freedesktop.FileManager1"));
        QVERIFY(connection.registerObject("/org/freedesktop/FileManager1", &manager, QDBusConnection::ExportAllSlots));
        QVERIFY(revealInExplorer(dir.path() + "/shown.png"));
        QTRY_COMPARE(manager.shown, QStringList(QUrl::fromLocalFile(dir.path() + "/shown.png").toString()));
        QCOMPARE(catcher.urls.size(), 1);
    }
};

ZORAVI_TEST_MAIN(TestRevealInFileManager)
#include "tst_reveal_in_file_manager.moc"
