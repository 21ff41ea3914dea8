// Write-back in steps for received files: pages known to be on the disk leave the page cache, nothing else does,
// and the file keeps every byte.
#include "support/test_main.h"
#include "byte_sizes.h"
#include "transfer/payload/write_behind.h"

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

using namespace zoravi::transfer;
using zoravi::test::MiB;

namespace {

QByteArray toneBlock(qint64 index)
{
    QByteArray block(MiB, Qt::Uninitialized);
    for (qint64 i = 0; i < MiB; ++i)
        block[i] = char((i / 5 + index * 31) % 251);
    return block;
}

// Whether each page of the file's first `size` bytes is in the page cache.
std::vector<bool> residentPages(int fd, qint64 size)
{
    const long page = ::sysconf(_SC_PAGESIZE);
    void* map = ::mmap(nullptr, size_t(size), PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED)
        return {};
    std::vector<unsigned char> flags(size_t((size + page - 1) / page));
    const bool ok = ::mincore(map, size_t(size), flags.data()) == 0;
    ::munmap(map, size_t(size));
    std::vector<bool> resident;
    if (ok)
        for (unsigned char flag : flags)
            resident.push_back(flag & 1);
    return resident;
}

}  // namespace

class TestWriteBehind : public QObject {
    Q_OBJECT

private slots:
    // The receiving writers call onDisk after each fdatasync with an end that is rarely on a page boundary.
    void pagesOnDiskLeaveTheCache_data()
    {
        QTest::addColumn<qint64>("resumeAt");
        QTest::addColumn<QList<qint64>>("syncedEnds");
        QTest::newRow("one whole step") << qint64(0) << QList<qint64>{8 * MiB};
        QTest::newRow("ends inside pages") << qint64(0) << QList<qint64>{5 * MiB + 100, 9 * MiB + 4095, 17 * MiB + 1};
        QTest::newRow("resumed mid-file") << 9 * MiB + 300 << QList<qint64>{12 * MiB + 7, 20 * MiB};
        QTest::newRow("an end that goes back") << qint64(0) << QList<qint64>{12 * MiB + 1, 4 * MiB};
    }
    void pagesOnDiskLeaveTheCache()
    {
        QFETCH(qint64, resumeAt);
        QFETCH(QList<qint64>, syncedEnds);
        const qint64 total = 24 * MiB;
        QTemporaryDir dir;
        const QByteArray path = QFile::encodeName(dir.filePath(QStringLiteral("received.part")));
        const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        QVERIFY(fd >= 0);
        QByteArray expected;
        for (qint64 i = 0; i < total / MiB; ++i)
            expected += toneBlock(i);
        // The part as it stands when the transfer resumes: the bytes before resumeAt written earlier.
        QCOMPARE(::pwrite(fd, expected.constData(), size_t(resumeAt), 0), ssize_t(resumeAt));
        QCOMPARE(::lseek(fd, resumeAt, SEEK_SET), off_t(resumeAt));

        WriteBehind behind;
        behind.restart(resumeAt);
        qint64 furthest = 0;
        qint64 at = resumeAt;
        for (const qint64 end : syncedEnds) {
            for (; at < end; at += std::min(MiB, end - at)) {
                const qint64 piece = std::min(MiB, end - at);
                QCOMPARE(::write(fd, expected.constData() + at, size_t(piece)), ssize_t(piece));
                behind.written(fd, at + piece, true);
            }
            QCOMPARE(::fdatasync(fd), 0);
            behind.onDisk(fd, end);
            furthest = std::max(furthest, end);
        }
        QCOMPARE(::write(fd, expected.constData() + at, size_t(total - at)), ssize_t(total - at));

        const long page = ::sysconf(_SC_PAGESIZE);
        const std::vector<bool> resident = residentPages(fd, total);
        QCOMPARE(qint64(resident.size()), total / page);
        // Every whole page from the resume step to the furthest end left the cache, the one holding that end
        // included once a later end passed it; the unsynced tail was not touched.
        const qint64 firstDropped = resumeAt - resumeAt % WriteBehind::stepBytes;
        for (qint64 index = firstDropped / page; index < furthest / page; ++index)
            QVERIFY2(!resident[size_t(index)], qPrintable(QStringLiteral("page %1 still cached").arg(index)));
        bool tailCached = false;
        for (qint64 index = (furthest + page - 1) / page; index < total / page; ++index)
            tailCached = tailCached || resident[size_t(index)];
        QVERIFY(tailCached);  // dirty pages cannot be dropped; here they must not be asked to be

        QByteArray back(total, Qt::Uninitialized);
        QCOMPARE(::pread(fd, back.data(), size_t(total), 0), ssize_t(total));
        QVERIFY(back == expected);
        ::close(fd);
    }

    void closedDescriptorIsIgnored()
    {
        WriteBehind behind;
        behind.restart(0);
        behind.written(-1, 64 * MiB, true);
        behind.onDisk(-1, 64 * MiB);
    }
};

ZORAVI_TEST_GUILESS_MAIN(TestWriteBehind)
#include "tst_write_behind.moc"
