#include "folders/folder_change_monitor.h"

#include "platform/directory_watch.h"
#include "platform/file_name_codec.h"
#include "support/raw_names.h"
#include "support/temp_tree.h"
#include "support/test_main.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <cstdio>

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


    // What was written or replaced is named, so the window can draw those files' pictures again: a file rewritten
    // in place (no name changes, which a watcher of names alone misses) and one replaced by a rename.
    void rewrittenAndReplacedFilesAreNamed()
    {
        QuietFolder dir;
        QVERIFY(test::writeFile(dir.path() + "/pattern.png", "old"));
        QVERIFY(test::writeFile(dir.path() + "/other.png", "old"));
        QVERIFY(test::writeFile(dir.path() + "/.next.png", "new"));
        FolderChangeMonitor monitor;
        monitor.watch(dir.path());
        QVERIFY(!monitor.isPolling());
        QSignalSpy files(&monitor, &FolderChangeMonitor::filesChanged);
        QSignalSpy changed(&monitor, &FolderChangeMonitor::directoryChanged);

        QFile file(dir.path() + "/pattern.png");
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.write("NEW") == 3);
        file.close();
        QTRY_COMPARE_WITH_TIMEOUT(changed.size(), 1, 10000);
        QCOMPARE(files.size(), 1);
        QCOMPARE(files.at(0).at(0).toString(), dir.path());
        QCOMPARE(files.at(0).at(1).toStringList(), QStringList { dir.path() + "/pattern.png" });

        QVERIFY(std::rename(qPrintable(dir.path() + "/.next.png"), qPrintable(dir.path() + "/other.png")) == 0);
        QTRY_COMPARE_WITH_TIMEOUT(changed.size(), 2, 10000);
        QCOMPARE(files.size(), 2);
        QVERIFY(files.at(1).at(1).toStringList().contains(dir.path() + "/other.png"));
    }

    // A folder whose name is not UTF-8 (GBK bytes from a Windows zip file) is watched under its exact bytes.
    void undecodableFolderIsWatched()
    {
        test::RawTemporaryDir dir;
        const QByteArray raw = QFile::encodeName(dir.path()) + '/' + test::gbkPattern;
        QVERIFY(test::makeRawFolder(raw));
        FolderChangeMonitor monitor;
        monitor.watch(platform::decodeFileName(raw));
        QVERIFY(!monitor.isPolling());
        QSignalSpy files(&monitor, &FolderChangeMonitor::filesChanged);
        QVERIFY(test::writeRawFile(raw + '/' + test::gbkFlower + ".png", "x"));
        QTRY_VERIFY_WITH_TIMEOUT(!files.isEmpty(), 10000);
        QCOMPARE(files.at(0).at(1).toStringList(),
                 QStringList { platform::decodeFileName(raw + '/' + test::gbkFlower + ".png") });
    }

    // With the user's inotify watches spent the folder is looked at on a timer: changes to it, its deletion and its
    // return are still noticed.
    void spentWatchesFallBackToPolling()
    {
        platform::failInotifyWatches(ENOSPC);
        const auto restore = qScopeGuard([] { platform::failInotifyWatches(0); });
        QTemporaryDir dir;
        const QString folder = dir.path() + "/Work";
        QVERIFY(test::makeTree(dir.path(), { "Work/a.png" }));
        FolderChangeMonitor monitor(nullptr, 20);
        monitor.watch(folder);
        QVERIFY(monitor.isPolling());
        QSignalSpy spy(&monitor, &FolderChangeMonitor::directoryChanged);
        // Each step is noticed: a later signal than the ones before it, carrying the folder.
        const auto noticed = [&](auto change) {
            spy.clear();
            change();
            return QTest::qWaitFor([&] { return !spy.isEmpty(); }, 10000) && spy.last().at(0).toString() == folder;
        };
        QVERIFY(noticed([&] { QVERIFY(test::writeFile(folder + "/b.png")); }));
        QVERIFY(noticed([&] { QVERIFY(QDir(folder).removeRecursively()); }));
        QTest::qWait(300);
        QVERIFY(noticed([&] { QVERIFY(QDir().mkpath(folder)); }));
        QTest::qWait(300);
        QVERIFY(noticed([&] { QVERIFY(test::writeFile(folder + "/c.png")); }));
        QVERIFY(monitor.isPolling());

        // Once watches can be had again, the next change brings the monitor back to them.
        platform::failInotifyWatches(0);
        QVERIFY(noticed([&] { QVERIFY(test::writeFile(folder + "/d.png")); }));
        QVERIFY(!monitor.isPolling());
    }
};

ZORAVI_TEST_MAIN(TestFolderChangeMonitor)
#include "tst_folder_change_monitor.moc"
