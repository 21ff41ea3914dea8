// The large-allocation policy: once set, a block of the threshold's size is mapped on its own even after a larger
// block was freed (which, left alone, raises glibc's threshold past it), so freeing it returns its pages at once.
#include "platform/large_allocations.h"

#include "support/peak_memory.h"
#include "support/test_main.h"

#include <QTest>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <malloc.h>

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

    void largeBlocksStayMappedAfterALargerFree()
    {
        if (!glibcAllocator)
            QSKIP("glibc's allocator is replaced in this build");
        QVERIFY(applyLargeAllocationPolicy());
        // A freed 8 MiB mapped block would lift a dynamic threshold to 8 MiB.
        void* big = std::malloc(8 * 1024 * 1024);
        QVERIFY(big);
        std::memset(big, 1, 8 * 1024 * 1024);
        std::free(big);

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

    void freedSpaceBetweenLiveBlocksGoesBack()
    {
        if (!glibcAllocator)
            QSKIP("glibc's allocator is replaced in this build");
        QVERIFY(applyLargeAllocationPolicy());
        // A decoder's working blocks on a thread of its own (its own heap), all freed but the last, which keeps the
        // freed space from being the heap's top, the only part glibc gives back by itself.
        constexpr size_t blockBytes = size_t(largeAllocationBytes) / 2;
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
        releaseFreedMemory();
        const qint64 after = qint64(zoravi::test::processStatusKb("RssAnon"));
        std::free(last);
        QVERIFY2(before - after >= freedKb * 3 / 4,
                 qPrintable(QStringLiteral("%1 KiB resident before, %2 KiB after, %3 KiB freed")
                                .arg(before)
                                .arg(after)
                                .arg(freedKb)));
    }
};

ZORAVI_TEST_GUILESS_MAIN(LargeAllocationsTest)
#include "tst_large_allocations.moc"
