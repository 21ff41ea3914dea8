// The large-allocation policy: once set, a block of the threshold's size is mapped on its own even after a larger
// block was freed (which, left alone, raises glibc's threshold past it), so freeing it returns its pages at once.
#include "platform/large_allocations.h"

#include "support/test_main.h"

#include <QTest>

#include <cstdlib>
#include <cstring>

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
};

ZORAVI_TEST_GUILESS_MAIN(LargeAllocationsTest)
#include "tst_large_allocations.moc"
