#include "folders/folder_change_monitor.h"

#include "support/temp_tree.h"
#include "support/test_main.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace zoravi;

namespace {

// A folder whose parent is quiet too: the monitor also watches the parent, and /tmp is busy.
struct QuietFolder {
    QTemporaryDir base;
    QString path() const { return base.path() + "/w"; }
    QuietFolder() { QDir().mkpath(path()); }
};

void activateApplication()
{
    QEvent event(QEvent::ApplicationActivate);
    QCoreApplication::sendEvent(QCoreApplication::instance(), &event);
}

}  // namespace

class TestFolderChangeMonitor : public QObject {
    Q_OBJECT

private slots:
    void burstGivesOneSignalAfterTheFirstNotification()
    {
        QuietFolder dir;
        FolderChangeMonitor monitor;
        monitor.watch(dir.path());
        QSignalSpy spy(&monitor, &FolderChangeMonitor::directoryChanged);
        QElapsedTimer clock;
        clock.start();
        QVERIFY(test::writeFile(dir.path() + "/one.png"));
        QTest::qWait(100);
        QVERIFY(test::writeFile(dir.path() + "/two.png"));
        QVERIFY(spy.wait(1000));
        // 180 ms on a coarse timer, which may fire up to 5 % early.
        QVERIFY2(clock.elapsed() >= 170, qPrintable(QString::number(clock.elapsed())));
        QTest::qWait(400);
        QCOMPARE(spy.size(), 1);
        QCOMPARE(spy.at(0).at(0).toString(), dir.path());

        // A notification after the signal opens a new window.
        QVERIFY(test::writeFile(dir.path() + "/three.png"));
        QVERIFY(spy.wait(1000));
        QCOMPARE(spy.size(), 2);
    }

    void steadyChangesStillSignal()
    {
        // A window that restarted on every notification would stay silent during a steady stream of changes.
        QuietFolder dir;
        FolderChangeMonitor monitor;
        monitor.watch(dir.path());
        QSignalSpy spy(&monitor, &FolderChangeMonitor::directoryChanged);
        for (int i = 0; i < 14; ++i) {
            QVERIFY(test::writeFile(dir.path() + QStringLiteral("/f%1").arg(i)));
            QTest::qWait(50);
        }
        QVERIFY(spy.size() >= 2);
    }

    void activationSignalsEvenWithoutChanges()
    {
        QuietFolder dir;
        FolderChangeMonitor monitor;
        monitor.watch(dir.path() + "/");
        QSignalSpy spy(&monitor, &FolderChangeMonitor::directoryChanged);
        activateApplication();
        QVERIFY(spy.wait(1000));
        QCOMPARE(spy.size(), 1);
        QCOMPARE(spy.at(0).at(0).toString(), dir.path());

        FolderChangeMonitor idle;
        QSignalSpy idleSpy(&idle, &FolderChangeMonitor::directoryChanged);
        activateApplication();
        QTest::qWait(300);
        QCOMPARE(idleSpy.size(), 0);
    }

    void sameFolderKeepsThePendingSignalBlankClears()
    {
        QuietFolder dir;
        FolderChangeMonitor monitor;
        QSignalSpy spy(&monitor, &FolderChangeMonitor::directoryChanged);
        monitor.watch(dir.path());
        activateApplication();
        monitor.watch(dir.path() + "/.");
        QVERIFY(spy.wait(1000));

        activateApplication();
        monitor.watch("   ");
        QVERIFY(test::writeFile(dir.path() + "/later.png"));
        QTest::qWait(400);
        QCOMPARE(spy.size(), 1);

        QuietFolder other;
        monitor.watch(dir.path());
        activateApplication();
        monitor.watch(other.path());  // another folder drops the pending signal of the first
        QTest::qWait(400);
        QCOMPARE(spy.size(), 1);
    }

    void relativeFolderIsStoredAbsolute()
    {
        QTemporaryDir dir;
        QVERIFY(test::makeTree(dir.path(), { "Work/" }));
        const QString saved = QDir::currentPath();
        QDir::setCurrent(dir.path());
        FolderChangeMonitor monitor;
        monitor.watch("Work/");
        QDir::setCurrent(saved);
        QSignalSpy spy(&monitor, &FolderChangeMonitor::directoryChanged);
        activateApplication();
        QVERIFY(spy.wait(1000));
        QCOMPARE(spy.at(0).at(0).toString(), dir.path() + "/Work");
    }

    void deletedFolderIsWatchedAgainWhenItReturns()
    {
        QTemporaryDir dir;
        const QString folder = dir.path() + "/Work";
        QVERIFY(test::makeTree(dir.path(), { "Work/a.png" }));
        FolderChangeMonitor monitor;
        monitor.watch(folder);
        QSignalSpy spy(&monitor, &FolderChangeMonitor::directoryChanged);

        QVERIFY(QDir(folder).removeRecursively());
        QVERIFY(spy.wait(1000));
        QCOMPARE(spy.last().at(0).toString(), folder);

        QTest::qWait(250);
        spy.clear();
        QVERIFY(QDir().mkpath(folder));  // noticed through the parent
        QVERIFY(spy.wait(1000));
        QTest::qWait(250);
        spy.clear();
        QVERIFY(test::writeFile(folder + "/b.png"));  // noticed only when the folder itself is watched again
        QVERIFY(spy.wait(1000));
        QCOMPARE(spy.last().at(0).toString(), folder);
    }
};

ZORAVI_TEST_MAIN(TestFolderChangeMonitor)
#include "tst_folder_change_monitor.moc"
