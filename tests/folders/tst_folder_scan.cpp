/*
 * Covers the service that lists folders on a thread pool and hands the results to callbacks. Gate
 * replaces the real scanner and holds its worker threads, so a test can arrange requests while a
 * listing is known to be under way; Answers notes the deliveries. The usual course is to request,
 * wait until gate.started shows the worker inside, request more, release, and let QTRY_COMPARE run
 * the event loop until the callbacks have come. Answers has no lock and relies on being called on
 * the test's own thread.
 */
#include "folders/folder_scan.h"

#include "support/temp_tree.h"
#include "support/test_main.h"

#include <QPointer>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

using namespace zoravi;

namespace {

// A scanner that holds every listing until the test opens the gate, and records what it was asked.
struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    // Raised after the folder is recorded, so a test that sees the count knows the worker has
    // reached the gate.
    std::atomic<int> started { 0 };
    std::atomic<int> finished { 0 };
    QStringList folders;  // guarded by mutex

    FolderScan::Scanner scanner()
    {
        // The function keeps a pointer to this Gate, which must therefore outlive the listings
        // that use it.
        return [this](const QString& folder) {
            std::unique_lock lock(mutex);
            folders.append(folder);
            // The number goes into the file name below, so "call-2" in an answer shows that it
            // came from the second listing.
            const int call = ++started;
            // Waiting gives up the mutex, which lets a second worker enter and be counted. The
            // condition also covers a gate opened before the worker got here.
            opened.wait(lock, [this] { return open; });
            FolderListing listing;
            listing.path = folder;
            listing.exists = true;
            listing.files = QStringList { QStringLiteral("call-%1").arg(call) };
            ++finished;
            return listing;
        };
    }
    void release()
    {
        std::lock_guard lock(mutex);
        // Set under the mutex so that a worker about to sleep cannot miss the signal. The gate
        // stays open, and later listings pass straight through.
        open = true;
        opened.notify_all();
    }
};

// The two lists grow together: order.at(i) names the request that received listings.at(i).
struct Answers {
    QStringList order;
    QList<FolderListing> listings;
    FolderScan::Callback callback(const QString& name)
    {
        return [this, name](FolderListing listing) {
            order.append(name);
            listings.append(listing);
        };
    }
};

}  // namespace

class TestFolderScan : public QObject {
    Q_OBJECT

private slots:
    void cleanup()
    {
        // No test may leave a listing on the shared pool for the next one.
        QVERIFY(folderScanPool()->waitForDone(zoravi::test::HangGuardMs));
    }

    void requestsForOneFolderShareOneListing()
    {
        QTemporaryDir dir;
        QVERIFY(test::makeTree(dir.path(), { "Data/a.png" }));
        Gate gate;
        Answers answers;
        FolderScan scan(nullptr, gate.scanner());
        scan.request(dir.path() + "/Data", answers.callback("first"));
        // Another spelling of the same folder joins the pending request, so the scanner is asked
        // once, with the cleaned path.
        scan.request(dir.path() + "//Data/./", answers.callback("second"));
        QTRY_COMPARE(gate.started.load(), 1);
        gate.release();
        QTRY_COMPARE(answers.order, QStringList({ "first", "second" }));
        QCOMPARE(gate.folders, QStringList(dir.path() + "/Data"));
        QCOMPARE(answers.listings.at(0).files, answers.listings.at(1).files);
    }

    void letterCaseNamesAnotherFolder()
    {
        Gate gate;
        Answers answers;
        FolderScan scan(nullptr, gate.scanner());
        scan.request("/tmp/zoravi-case/Data", answers.callback("upper"));
        scan.request("/tmp/zoravi-case/data", answers.callback("lower"));
        // Both listings must be inside the gate before it opens, which shows they are separate and
        // not one shared result.
        QTRY_COMPARE(gate.started.load(), 2);
        gate.release();
        QTRY_COMPARE(answers.order.size(), 2);
        QCOMPARE(gate.folders.size(), 2);
    }

    void refreshRepeatsTheListingForEveryWaiter()
    {
        Gate gate;
        Answers answers;
        FolderScan scan(nullptr, gate.scanner());
        scan.request("/tmp/zoravi-refresh", answers.callback("before"));
        QTRY_COMPARE(gate.started.load(), 1);
        // The running listing may have missed the change that prompted the refresh. Its result is
        // dropped and the folder listed again, and even "before", which asked earlier, receives
        // call-2.
        scan.request("/tmp/zoravi-refresh", answers.callback("refresh"), false, true);
        scan.request("/tmp/zoravi-refresh", answers.callback("after"));
        gate.release();
        QTRY_COMPARE(answers.order, QStringList({ "before", "refresh", "after" }));
        QCOMPARE(gate.started.load(), 2);
        for (const FolderListing& listing : answers.listings)
            QCOMPARE(listing.files, QStringList("call-2"));
        // Gives a surplus delivery the time to show up before the count is checked again.
        QTest::qWait(50);
        QCOMPARE(answers.order.size(), 3);
    }

    void refreshWithNothingPendingIsAPlainRequest()
    {
        Gate gate;
        // Opened in advance, so the scanner does not block. With no listing pending, the refresh
        // flag must not cause a second one.
        gate.release();
        Answers answers;
        FolderScan scan(nullptr, gate.scanner());
        scan.request("/tmp/zoravi-plain", answers.callback("only"), false, true);
        QTRY_COMPARE(answers.order, QStringList("only"));
        QCOMPARE(gate.started.load(), 1);
    }

    void allFilesPerWaiter()
    {
        QTemporaryDir dir;
        QVERIFY(test::makeTree(dir.path(), { "a.TIF", "b.txt", "sub/" }));
        Answers answers;
        FolderScan scan;
        // The third argument asks for imageFiles to hold all files. It applies to this waiter
        // alone: b.txt must not turn up in the other answer's imageFiles.
        scan.request(dir.path(), answers.callback("all"), true);
        scan.request(dir.path(), answers.callback("images"), false);
        QTRY_COMPARE(answers.order.size(), 2);
        const QStringList both { dir.path() + "/a.TIF", dir.path() + "/b.txt" };
        QCOMPARE(answers.listings.at(0).imageFiles, both);
        QCOMPARE(answers.listings.at(0).files, both);
        QCOMPARE(answers.listings.at(1).imageFiles, QStringList(dir.path() + "/a.TIF"));
        QCOMPARE(answers.listings.at(1).files, both);
        QCOMPARE(answers.listings.at(0).directories, QStringList(dir.path() + "/sub"));
        QCOMPARE(answers.listings.at(1).directories, QStringList(dir.path() + "/sub"));
    }

    void missingFolderReachesEveryWaiterUnchanged()
    {
        Answers answers;
        FolderScan scan;
        scan.request("/nonexistent/zoravi/folder", answers.callback("all"), true);
        QTRY_COMPARE(answers.order.size(), 1);
        QVERIFY(!answers.listings.at(0).exists);
        QVERIFY(answers.listings.at(0).imageFiles.isEmpty());
    }

    void destroyedWhileListingNeverCalls()
    {
        Gate gate;
        bool called = false;
        auto* scan = new FolderScan(nullptr, gate.scanner());
        scan->request("/tmp/zoravi-destroyed", [&called](FolderListing) { called = true; });
        QTRY_COMPARE(gate.started.load(), 1);
        // The worker is still held at the gate, so the destructor must not wait for it, or the
        // test would hang here.
        delete scan;
        gate.release();
        // Waits until the worker has left the scanner, because it uses the Gate that ends with
        // this function.
        QVERIFY(folderScanPool()->waitForDone(zoravi::test::HangGuardMs));
        QCOMPARE(gate.finished.load(), 1);
        QTest::qWait(50);
        QVERIFY(!called);
    }

    void atMostTwoListingsAtOnce()
    {
        Gate gate;
        Answers answers;
        // Two services are used to show that the limit of two belongs to the shared pool, not to
        // one object.
        FolderScan first(nullptr, gate.scanner());
        FolderScan second(nullptr, gate.scanner());
        first.request("/tmp/zoravi-1", answers.callback("1"));
        second.request("/tmp/zoravi-2", answers.callback("2"));
        first.request("/tmp/zoravi-3", answers.callback("3"));
        second.request("/tmp/zoravi-4", answers.callback("4"));
        QTRY_COMPARE(gate.started.load(), 2);
        // Leaves time for a third listing to start if the limit were not kept.
        QTest::qWait(100);
        QCOMPARE(gate.started.load(), 2);
        gate.release();
        QTRY_COMPARE(answers.order.size(), 4);
        // The first two folders went in before the gate opened. The remaining two are sorted
        // because either worker may take either one.
        QStringList queued = gate.folders.mid(2);
        queued.sort();
        QCOMPARE(queued, QStringList({ "/tmp/zoravi-3", "/tmp/zoravi-4" }));
    }

    void callbacksMayRequestAgainAndDestroyTheService()
    {
        Gate gate;
        gate.release();
        Answers answers;
        auto* scan = new FolderScan(nullptr, gate.scanner());
        QPointer<FolderScan> alive(scan);
        // The callback asks for the same folder twice while its own delivery is running. Both
        // requests share a new listing, which makes two scanner calls in total. The inner callback
        // must not run inside request, since scan is used once more afterwards.
        scan->request("/tmp/zoravi-again", [&](FolderListing) {
            answers.order.append("first");
            scan->request("/tmp/zoravi-again", [&](FolderListing) {
                answers.order.append("again");
                delete scan;  // the remaining waiter of this delivery is still answered
            });
            scan->request("/tmp/zoravi-again", answers.callback("joined"));
        });
        QTRY_COMPARE(answers.order, QStringList({ "first", "again", "joined" }));
        QVERIFY(alive.isNull());
        QCOMPARE(gate.started.load(), 2);
    }
};

ZORAVI_TEST_MAIN(TestFolderScan)
#include "tst_folder_scan.moc"
