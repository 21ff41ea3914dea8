#include "folders/folder_change_monitor.h"

#include "platform/file_name_codec.h"
#include "support/fake_inotify.h"
#include "support/raw_names.h"
#include "support/temp_tree.h"
#include "support/test_main.h"

#include <QCoreApplication>
#include <QDir>
#include <QSignalSpy>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>

using namespace zoravi;
using test::FakeInotify;

namespace {

// Watches of the test's own: what the user's other programs hold cannot change what the monitor gets.
constexpr int ownWatches = 16;

// A folder whose parent is quiet too: the monitor also watches the parent, and /tmp is busy.
struct QuietFolder {
    QTemporaryDir base;
    QString path() const { return base.path() + "/w"; }
    QuietFolder() { QDir().mkpath(path()); }
};

// An old last-write time, so that a rewrite is seen as one however coarse the file system's clock is.
bool age(const QString& path)
{
    const timespec times[2] = { { 1000000000, 0 }, { 1000000000, 0 } };
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0;
}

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
        FakeInotify kernel(ownWatches, 0);
        QuietFolder dir;
        FolderChangeMonitor monitor;
        monitor.watch(dir.path());
        QSignalSpy spy(&monitor, &FolderChangeMonitor::directoryChanged);
        QVERIFY(test::writeFile(dir.path() + "/one.png"));
        QVERIFY(test::writeFile(dir.path() + "/two.png"));
        kernel.sync();
        QVERIFY(spy.wait(zoravi::test::HangGuardMs));
        QTest::qWait(400);
        QCOMPARE(spy.size(), 1);
        QCOMPARE(spy.at(0).at(0).toString(), dir.path());

        // A notification after the signal opens a new window.
        QVERIFY(test::writeFile(dir.path() + "/three.png"));
        kernel.sync();
        QVERIFY(spy.wait(zoravi::test::HangGuardMs));
        QCOMPARE(spy.size(), 2);
    }

    void steadyChangesStillSignal()
    {
        FakeInotify kernel(ownWatches);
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
        FakeInotify kernel(ownWatches);
        QuietFolder dir;
        FolderChangeMonitor monitor;
        monitor.watch(dir.path() + "/");
        QSignalSpy spy(&monitor, &FolderChangeMonitor::directoryChanged);
        activateApplication();
        QVERIFY(spy.wait(zoravi::test::HangGuardMs));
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
        FakeInotify kernel(ownWatches);
        QuietFolder dir;
        FolderChangeMonitor monitor;
        QSignalSpy spy(&monitor, &FolderChangeMonitor::directoryChanged);
        monitor.watch(dir.path());
        activateApplication();
        monitor.watch(dir.path() + "/.");
        QVERIFY(spy.wait(zoravi::test::HangGuardMs));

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
        FakeInotify kernel(ownWatches);
        QTemporaryDir dir;
        QVERIFY(test::makeTree(dir.path(), { "Work/" }));
        const QString saved = QDir::currentPath();
        QDir::setCurrent(dir.path());
        FolderChangeMonitor monitor;
        monitor.watch("Work/");
        QDir::setCurrent(saved);
        QSignalSpy spy(&monitor, &FolderChangeMonitor::directoryChanged);
        activateApplication();
        QVERIFY(spy.wait(zoravi::test::HangGuardMs));
        QCOMPARE(spy.at(0).at(0).toString(), dir.path() + "/Work");
    }

    void deletedFolderIsWatchedAgainWhenItReturns()
    {
        FakeInotify kernel(ownWatches);
        QTemporaryDir dir;
        const QString folder = dir.path() + "/Work";
        QVERIFY(test::makeTree(dir.path(), { "Work/a.png" }));
        FolderChangeMonitor monitor;
        monitor.watch(folder);
        QSignalSpy spy(&monitor, &FolderChangeMonitor::directoryChanged);

        QVERIFY(QDir(folder).removeRecursively());
        QVERIFY(spy.wait(zoravi::test::HangGuardMs));
        QCOMPARE(spy.last().at(0).toString(), folder);

        QTest::qWait(250);
        spy.clear();
        QVERIFY(QDir().mkpath(folder));  // noticed through the parent
        QVERIFY(spy.wait(zoravi::test::HangGuardMs));
        QTest::qWait(250);
        spy.clear();
        QVERIFY(test::writeFile(folder + "/b.png"));  // noticed only when the folder itself is watched again
        QVERIFY(spy.wait(zoravi::test::HangGuardMs));
        QCOMPARE(spy.last().at(0).toString(), folder);
    }


    // What was written or replaced is named, so the window can draw those files' pictures again: a file rewritten
    // in place (no name changes, which a watcher of names alone misses) and one replaced by a rename.
    void rewrittenAndReplacedFilesAreNamed()
    {
        FakeInotify kernel(ownWatches);
        QuietFolder dir;
        QVERIFY(test::writeFile(dir.path() + "/pattern.png", "old"));
        QVERIFY(age(dir.path() + "/pattern.png"));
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
        QTRY_COMPARE_WITH_TIMEOUT(changed.size(), 1, zoravi::test::HangGuardMs);
        QCOMPARE(files.size(), 1);
        QCOMPARE(files.at(0).at(0).toString(), dir.path());
        QCOMPARE(files.at(0).at(1).toStringList(), QStringList { dir.path() + "/pattern.png" });

        QVERIFY(std::rename(qPrintable(dir.path() + "/.next.png"), qPrintable(dir.path() + "/other.png")) == 0);
        QTRY_COMPARE_WITH_TIMEOUT(changed.size(), 2, zoravi::test::HangGuardMs);
        QCOMPARE(files.size(), 2);
        QVERIFY(files.at(1).at(1).toStringList().contains(dir.path() + "/other.png"));
    }

    // A folder whose name is not UTF-8 (GBK bytes from a Windows zip file) is watched under its exact bytes.
    void undecodableFolderIsWatched()
    {
        FakeInotify kernel(ownWatches);
        test::RawTemporaryDir dir;
        const QByteArray raw = QFile::encodeName(dir.path()) + '/' + test::gbkPattern;
        QVERIFY(test::makeRawFolder(raw));
        FolderChangeMonitor monitor;
        monitor.watch(platform::decodeFileName(raw));
        QVERIFY(!monitor.isPolling());
        QSignalSpy files(&monitor, &FolderChangeMonitor::filesChanged);
        QVERIFY(test::writeRawFile(raw + '/' + test::gbkFlower + ".png", "x"));
        QTRY_VERIFY_WITH_TIMEOUT(!files.isEmpty(), zoravi::test::HangGuardMs);
        QCOMPARE(files.at(0).at(1).toStringList(),
                 QStringList { platform::decodeFileName(raw + '/' + test::gbkFlower + ".png") });
    }

    // With the user's inotify watches spent the folder is looked at on a timer: changes to it, its deletion and its
    // return are still noticed, and the window is told that the folder is not watched live.
    void spentWatchesFallBackToPolling()
    {
        FakeInotify kernel(0);
        QTemporaryDir dir;
        const QString folder = dir.path() + "/Work";
        QVERIFY(test::makeTree(dir.path(), { "Work/a.png" }));
        FolderChangeMonitor monitor(nullptr, 20);
        QSignalSpy polling(&monitor, &FolderChangeMonitor::pollingChanged);
        monitor.watch(folder);
        QVERIFY(monitor.isPolling());
        QCOMPARE(polling.size(), 1);
        QCOMPARE(polling.at(0).at(0).toBool(), true);
        QSignalSpy spy(&monitor, &FolderChangeMonitor::directoryChanged);
        // Each step is noticed: a later signal than the ones before it, carrying the folder.
        const auto noticed = [&](auto change) {
            spy.clear();
            change();
            return QTest::qWaitFor([&] { return !spy.isEmpty(); }, zoravi::test::HangGuardMs) && spy.last().at(0).toString() == folder;
        };
        QVERIFY(noticed([&] { QVERIFY(test::writeFile(folder + "/b.png")); }));
        QVERIFY(noticed([&] { QVERIFY(QDir(folder).removeRecursively()); }));
        QTest::qWait(300);
        QVERIFY(noticed([&] { QVERIFY(QDir().mkpath(folder)); }));
        QTest::qWait(300);
        QVERIFY(noticed([&] { QVERIFY(test::writeFile(folder + "/c.png")); }));
        QVERIFY(monitor.isPolling());
        QCOMPARE(polling.size(), 1);

        // Once watches can be had again, the next look goes back to them, and the folder is listed once more.
        kernel.setWatchLimit(ownWatches);
        QVERIFY(noticed([] {}));
        QVERIFY(!monitor.isPolling());
        QCOMPARE(polling.size(), 2);
        QCOMPARE(polling.at(1).at(0).toBool(), false);
        QVERIFY(noticed([&] { QVERIFY(test::writeFile(folder + "/e.png")); }));
        QCOMPARE(kernel.watchesInUse(), 2);  // the folder and its parent
    }

    // A polled folder is compared entry by entry: a file rewritten in place (which leaves the folder's own times
    // alone) and one replaced by a rename are named like a watched folder names them, so their pictures are
    // drawn again; a look that finds nothing new says nothing.
    void pollingNamesRewrittenAndReplacedFiles()
    {
        FakeInotify kernel(0);
        QuietFolder dir;
        QVERIFY(test::writeFile(dir.path() + "/pattern.png", "old"));
        QVERIFY(test::writeFile(dir.path() + "/other.png", "old"));
        QVERIFY(test::writeFile(dir.path() + "/.next.png", "new"));
        for (const char* name : { "/pattern.png", "/other.png", "/.next.png", "" })
            QVERIFY(age(dir.path() + name));
        FolderChangeMonitor monitor(nullptr, 24 * 60 * 60 * 1000);  // looks only when asked
        monitor.watch(dir.path());
        QVERIFY(monitor.isPolling());
        QSignalSpy files(&monitor, &FolderChangeMonitor::filesChanged);
        QSignalSpy changed(&monitor, &FolderChangeMonitor::directoryChanged);

        QFile file(dir.path() + "/pattern.png");
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.write("NEW") == 3);
        file.close();
        monitor.pollNow();
        QTRY_COMPARE_WITH_TIMEOUT(changed.size(), 1, zoravi::test::HangGuardMs);
        QCOMPARE(files.size(), 1);
        QCOMPARE(files.at(0).at(0).toString(), dir.path());
        QCOMPARE(files.at(0).at(1).toStringList(), QStringList { dir.path() + "/pattern.png" });

        QVERIFY(std::rename(qPrintable(dir.path() + "/.next.png"), qPrintable(dir.path() + "/other.png")) == 0);
        monitor.pollNow();
        QTRY_COMPARE_WITH_TIMEOUT(changed.size(), 2, zoravi::test::HangGuardMs);
        QCOMPARE(files.size(), 2);
        QCOMPARE(files.at(1).at(1).toStringList(), QStringList { dir.path() + "/other.png" });

        monitor.pollNow();
        QTest::qWait(400);
        QCOMPARE(changed.size(), 2);
        QVERIFY(QFile::remove(dir.path() + "/other.png"));
        monitor.pollNow();
        QTRY_COMPARE_WITH_TIMEOUT(changed.size(), 3, zoravi::test::HangGuardMs);
        QCOMPARE(files.size(), 2);
    }
};

ZORAVI_TEST_MAIN(TestFolderChangeMonitor)
#include "tst_folder_change_monitor.moc"
