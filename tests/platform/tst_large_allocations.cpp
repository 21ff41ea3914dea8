// The large-allocation policy: once set, a block of the threshold's size is mapped on its own, so freeing it returns
// its pages at once, while smaller large blocks stay in the heaps, their pages kept for the next one. Freed space
// goes back once work has stopped ending for a while (decided on a clock the test sets), and then only when there
// is enough of it to be worth a trim.
#include "platform/large_allocations.h"

#include "support/peak_memory.h"
#include "support/resident_pages.h"
#include "support/test_main.h"

#include <QTest>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include <malloc.h>
#include <sys/mman.h>

using namespace zoravi::platform;

#if defined(__SANITIZE_ADDRESS__)
#define ZORAVI_OWN_ALLOCATOR 1  // AddressSanitizer's allocator replaces glibc's and ignores its settings
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZORAVI_OWN_ALLOCATOR 1
#endif
#endif

namespace {

#ifdef ZORAVI_OWN_ALLOCATOR
constexpr bool glibcAllocator = false;
#else
constexpr bool glibcAllocator = true;
#endif

}  // namespace

class LargeAllocationsTest : public QObject {
    Q_OBJECT

private slots:
    // A block about to be written is resident after one call, before any write; the pages it starts and ends in
    // partly are left alone.
    void populatedBlocksAreResidentAtOnce()
    {
        const size_t bytes = 8 << 20;
        void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        QVERIFY(block != MAP_FAILED);
        QCOMPARE(zoravi::test::residentKbOfMapping(block), 0);
        populateForWriting(static_cast<char*>(block) + 100, qint64(bytes) - 200);
        QVERIFY(zoravi::test::residentKbOfMapping(block) >= qint64(bytes / 1024 - 8));
        ::munmap(block, bytes);
    }

    void thresholdBlocksAreMappedOnTheirOwn()
    {
        if (!glibcAllocator)
            QSKIP("glibc's allocator is replaced in this build");
        QVERIFY(applyLargeAllocationPolicy());
        const struct mallinfo2 before = mallinfo2();
        void* block = std::malloc(size_t(largeAllocationBytes));
        QVERIFY(block);
        std::memset(block, 2, size_t(largeAllocationBytes));
        const struct mallinfo2 during = mallinfo2();
        QCOMPARE(during.hblks, before.hblks + 1);
        QVERIFY(during.hblkhd >= before.hblkhd + size_t(largeAllocationBytes));
        std::free(block);
        QCOMPARE(mallinfo2().hblkhd, before.hblkhd);
    }

    void smallBlocksStayOnTheHeap()
    {
        if (!glibcAllocator)
            QSKIP("glibc's allocator is replaced in this build");
        QVERIFY(applyLargeAllocationPolicy());
        const struct mallinfo2 before = mallinfo2();
        void* block = std::malloc(size_t(largeAllocationBytes) / 2);
        QVERIFY(block);
        QCOMPARE(mallinfo2().hblks, before.hblks);
        std::free(block);
    }

    // An image buffer freed at the end of one file keeps its pages for the next file's: freeing it (the top of a
    // heap, freed on a thread of its own) returns nothing, and the next block of its size takes its place without a
    // mapping of its own.
    void freedLargeBlocksKeepTheirPagesForTheNext()
    {
        if (!glibcAllocator)
            QSKIP("glibc's allocator is replaced in this build");
        QVERIFY(applyLargeAllocationPolicy());
        constexpr size_t blockBytes = 8 * 1024 * 1024;
        qint64 returnedKb = qint64(blockBytes);
        bool reused = false;
        bool mapped = true;
        std::thread([&] {
            void* block = std::malloc(blockBytes);
            if (!block)
                return;
            std::memset(block, 5, blockBytes);
            const qint64 before = qint64(zoravi::test::processStatusKb("RssAnon"));
            std::free(block);
            returnedKb = before - qint64(zoravi::test::processStatusKb("RssAnon"));
            const size_t mappedBefore = mallinfo2().hblks;
            void* again = std::malloc(blockBytes);
            mapped = mallinfo2().hblks != mappedBefore;
            reused = again == block;
            std::free(again);
        }).join();
        QVERIFY2(returnedKb < qint64(blockBytes / 1024 / 8),
                 qPrintable(QStringLiteral("%1 KiB returned at the free").arg(returnedKb)));
        QVERIFY(!mapped);
        QVERIFY(reused);
    }

    // Nothing goes back while work keeps ending; once it has stopped for idleReleaseMs, one release, and no other
    // until more work ends.
    void releaseWaitsUntilWorkStopsEnding()
    {
        qint64 now = 1000;
        int releases = 0;
        IdleRelease release([&] { return now; }, [&] { ++releases; });
        QCOMPARE(release.poll(), qint64(-1));
        release.workEnded();
        QCOMPARE(release.poll(), idleReleaseMs);
        now += idleReleaseMs - 1;
        QCOMPARE(release.poll(), qint64(1));
        release.workEnded();  // more work ended: the quiet spell starts again
        now += idleReleaseMs - 1;
        QCOMPARE(release.poll(), qint64(1));
        QCOMPARE(releases, 0);
        now += 1;
        QCOMPARE(release.poll(), qint64(-1));
        QCOMPARE(releases, 1);
        now += 10 * idleReleaseMs;
        QCOMPARE(release.poll(), qint64(-1));
        QCOMPARE(releases, 1);
        release.workEnded();
        now += idleReleaseMs;
        QCOMPARE(release.poll(), qint64(-1));
        QCOMPARE(releases, 2);
    }

    // Between the steps of one open nothing goes back: while any work runs (however long since an end), no
    // release; the quiet spell counts from the end of the last one that ran.
    void nothingGoesBackWhileWorkRuns()
    {
        qint64 now = 0;
        int releases = 0;
        IdleRelease release([&] { return now; }, [&] { ++releases; });
        release.workBegan();
        release.workBegan();
        release.workEnded();  // unannounced work ending meanwhile
        now += 10 * idleReleaseMs;
        QCOMPARE(release.poll(), qint64(-1));
        release.runningWorkEnded();
        now += 10 * idleReleaseMs;
        QCOMPARE(release.poll(), qint64(-1));
        QCOMPARE(releases, 0);
        release.runningWorkEnded();
        QCOMPARE(release.poll(), idleReleaseMs);
        now += idleReleaseMs;
        QCOMPARE(release.poll(), qint64(-1));
        QCOMPARE(releases, 1);
        // An unmatched end does not hold later releases back.
        release.runningWorkEnded();
        release.workBegan();
        release.runningWorkEnded();
        now += idleReleaseMs;
        QCOMPARE(release.poll(), qint64(-1));
        QCOMPARE(releases, 2);
    }

    void freedSpaceBetweenLiveBlocksGoesBack()
    {
        if (!glibcAllocator)
            QSKIP("glibc's allocator is replaced in this build");
        QVERIFY(applyLargeAllocationPolicy());
        // A decoder's working blocks on a thread of its own, all freed but the last, which keeps the freed space
        // from being the heap's top.
        constexpr size_t blockBytes = 512 * 1024;  // a decoder's row buffers and strips
        constexpr int blocks = 48;
        void* last = nullptr;
        std::thread([&] {
            std::vector<void*> held;
            for (int i = 0; i < blocks; ++i) {
                held.push_back(std::malloc(blockBytes));
                if (held.back())
                    std::memset(held.back(), 3, blockBytes);
            }
            last = held.back();
            held.pop_back();
            for (void* block : held)
                std::free(block);
        }).join();
        QVERIFY(last);
        const qint64 freedKb = qint64(blocks - 1) * qint64(blockBytes) / 1024;
        const qint64 before = qint64(zoravi::test::processStatusKb("RssAnon"));
        QVERIFY(before > freedKb);
        // On the idle release's own clock: kept while work has just ended, given back once it has been quiet.
        qint64 now = 0;
        IdleRelease release([&] { return now; }, [] { trimFreedMemory(); });
        release.workEnded();
        release.poll();
        const qint64 kept = before - qint64(zoravi::test::processStatusKb("RssAnon"));
        now = idleReleaseMs;
        release.poll();
        const qint64 after = qint64(zoravi::test::processStatusKb("RssAnon"));
        std::free(last);
        QVERIFY2(kept < freedKb / 4, qPrintable(QStringLiteral("%1 KiB of %2 KiB freed went back at once")
                                                    .arg(kept)
                                                    .arg(freedKb)));
        QVERIFY2(before - after >= freedKb * 3 / 4,
                 qPrintable(QStringLiteral("%1 KiB resident before, %2 KiB after, %3 KiB freed")
                                .arg(before)
                                .arg(after)
                                .arg(freedKb)));
    }

    // What a thread's decode left at the top of the heap goes back as well: every thread's blocks are in the heap
    // whose top a trim can return.
    void theTopLeftByAThreadGoesBack()
    {
        if (!glibcAllocator)
            QSKIP("glibc's allocator is replaced in this build");
        QVERIFY(applyLargeAllocationPolicy());
        constexpr size_t blockBytes = 512 * 1024;
        constexpr int blocks = 48;
        std::thread([&] {
            std::vector<void*> held;
            for (int i = 0; i < blocks; ++i) {
                held.push_back(std::malloc(blockBytes));
                if (held.back())
                    std::memset(held.back(), 6, blockBytes);
            }
            for (void* block : held)
                std::free(block);
        }).join();
        const qint64 freedKb = qint64(blocks) * qint64(blockBytes) / 1024;
        const qint64 before = qint64(zoravi::test::processStatusKb("RssAnon"));
        QVERIFY(before > freedKb);
        trimFreedMemory();
        const qint64 returned = before - qint64(zoravi::test::processStatusKb("RssAnon"));
        QVERIFY2(returned >= freedKb * 3 / 4,
                 qPrintable(QStringLiteral("%1 KiB of %2 KiB freed went back").arg(returned).arg(freedKb)));
    }

    void onlyFreedSpaceWorthATrimGoesBack()
    {
        if (!glibcAllocator)
            QSKIP("glibc's allocator is replaced in this build");
        QVERIFY(applyLargeAllocationPolicy());
        // Live blocks made on a thread of its own; holes are opened between them, first a few, then many.
        constexpr size_t blockBytes = 512 * 1024;  // a decoder's row buffers and strips
        constexpr int blocks = int(4 * releaseWorthBytes / qint64(blockBytes));
        constexpr int few = int(releaseWorthBytes / 4 / qint64(blockBytes));
        std::vector<void*> held(blocks, nullptr);
        std::thread([&] {
            for (void*& block : held) {
                block = std::malloc(blockBytes);
                if (block)
                    std::memset(block, 4, blockBytes);
            }
        }).join();
        QVERIFY(std::all_of(held.begin(), held.end(), [](void* block) { return block != nullptr; }));
        const auto release = [&](int from, int to) {
            for (int i = from; i < to; ++i)
                std::free(std::exchange(held[size_t(i)], nullptr));
        };
        const auto returnedKb = [] {
            const qint64 before = qint64(zoravi::test::processStatusKb("RssAnon"));
            trimFreedMemory();
            return before - qint64(zoravi::test::processStatusKb("RssAnon"));
        };

        release(0, few);
        const qint64 fewKb = qint64(few) * qint64(blockBytes) / 1024;
        const qint64 afterFew = returnedKb();
        QVERIFY2(afterFew < fewKb / 2,
                 qPrintable(QStringLiteral("%1 KiB of %2 KiB freed went back").arg(afterFew).arg(fewKb)));

        // The last block stays, so that the holes are not the heap's top.
        release(few, blocks - 1);
        const qint64 freedKb = qint64(blocks - 1) * qint64(blockBytes) / 1024;
        const qint64 afterMany = returnedKb();
        release(blocks - 1, blocks);
        QVERIFY2(afterMany >= freedKb * 3 / 4,
                 qPrintable(QStringLiteral("%1 KiB of %2 KiB freed went back").arg(afterMany).arg(freedKb)));
    }
};

ZORAVI_TEST_GUILESS_MAIN(LargeAllocationsTest)
#include "tst_large_allocations.moc"
