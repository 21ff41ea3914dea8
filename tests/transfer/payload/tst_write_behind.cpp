// Write-back in steps for received files: pages known to be on the disk are asked to leave the page cache, nothing
// else is, and the file keeps every byte.
#include "support/test_main.h"
#include "byte_sizes.h"
#include "transfer/payload/write_behind.h"

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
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

struct Given {
    WriteBehind::Advice advice;
    qint64 offset;
    qint64 length;
    qint64 writtenEnd;  // the bytes written when it was given
    qint64 syncedEnd;   // the furthest end an fdatasync had reached by then
};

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
        QList<Given> given;
        qint64 writtenEnd = resumeAt;
        qint64 syncedEnd = resumeAt;
        behind.setAdviceObserver([&](WriteBehind::Advice advice, qint64 offset, qint64 length) {
            given.append({ advice, offset, length, writtenEnd, syncedEnd });
        });
        behind.restart(resumeAt);
        qint64 at = resumeAt;
        for (const qint64 end : syncedEnds) {
            for (; at < end; at += std::min(MiB, end - at)) {
                const qint64 piece = std::min(MiB, end - at);
                QCOMPARE(::write(fd, expected.constData() + at, size_t(piece)), ssize_t(piece));
                writtenEnd = at + piece;
                behind.written(fd, writtenEnd, true);
            }
            QCOMPARE(::fdatasync(fd), 0);
            syncedEnd = std::max(syncedEnd, end);
            behind.onDisk(fd, end);
        }
        QCOMPARE(::write(fd, expected.constData() + at, size_t(total - at)), ssize_t(total - at));

        // Only bytes on the disk were asked to leave the cache, and write-back was asked for whole written steps.
        // Whether the pages are gone at once is up to the kernel (it may keep some a while), so the advice is what
        // is checked, not the cache.
        const qint64 page = ::sysconf(_SC_PAGESIZE);
        std::vector<bool> dropped(size_t(total / page), false);
        const qint64 firstStep = resumeAt - resumeAt % WriteBehind::stepBytes;
        for (const Given& advice : std::as_const(given)) {
            QVERIFY(advice.length > 0);
            // The step before the resumed one may still be waited for; nothing earlier is touched.
            QVERIFY(advice.offset >= firstStep
                    || (advice.advice == WriteBehind::Advice::WaitForWriteBack
                        && advice.offset == firstStep - WriteBehind::stepBytes));
            if (advice.advice == WriteBehind::Advice::DropPages) {
                QVERIFY(advice.offset + advice.length <= advice.syncedEnd);
                for (qint64 index = (advice.offset + page - 1) / page; index < (advice.offset + advice.length) / page;
                     ++index)
                    dropped[size_t(index)] = true;
            } else {
                QCOMPARE(advice.offset % WriteBehind::stepBytes, 0);
                QCOMPARE(advice.length, WriteBehind::stepBytes);
                QVERIFY(advice.offset + advice.length <= advice.writtenEnd);
            }
        }
        // Every whole page from the resume step to the furthest synced end was asked to leave, the one holding an
        // end included once a later end passed it.
        const qint64 firstDropped = firstStep;
        for (qint64 index = firstDropped / page; index < syncedEnd / page; ++index)
            QVERIFY2(dropped[size_t(index)], qPrintable(QStringLiteral("page %1 kept").arg(index)));
        const qint64 steps = (writtenEnd - firstDropped) / WriteBehind::stepBytes;
        const auto count = [&](WriteBehind::Advice kind) {
            return std::count_if(given.cbegin(), given.cend(), [kind](const Given& g) { return g.advice == kind; });
        };
        QCOMPARE(qint64(count(WriteBehind::Advice::StartWriteBack)), steps);
        QCOMPARE(qint64(count(WriteBehind::Advice::WaitForWriteBack)), std::max<qint64>(0, steps - (firstDropped == 0)));

        QByteArray back(total, Qt::Uninitialized);
        QCOMPARE(::pread(fd, back.data(), size_t(total), 0), ssize_t(total));
        QVERIFY(back == expected);
        ::close(fd);
    }

    // A writer whose file is closed (-1) gives no advice and counts nothing as done: once the file is open again,
    // the whole range gets its advice.
    void closedDescriptorIsIgnored()
    {
        WriteBehind behind;
        QList<Given> given;
        behind.setAdviceObserver([&given](WriteBehind::Advice advice, qint64 offset, qint64 length) {
            given.append({ advice, offset, length, 0, 0 });
        });
        behind.restart(0);
        behind.written(-1, 64 * MiB, true);
        behind.onDisk(-1, 64 * MiB);
        QCOMPARE(given.size(), 0);

        QTemporaryDir dir;
        const QByteArray path = QFile::encodeName(dir.filePath(QStringLiteral("received.part")));
        const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        QVERIFY(fd >= 0);
        QCOMPARE(::ftruncate(fd, 16 * MiB), 0);
        behind.written(fd, 16 * MiB, false);
        behind.onDisk(fd, 16 * MiB);
        ::close(fd);
        QCOMPARE(given.size(), 3);
        QVERIFY(given[0].advice == WriteBehind::Advice::StartWriteBack && given[0].offset == 0);
        QVERIFY(given[1].advice == WriteBehind::Advice::StartWriteBack && given[1].offset == 8 * MiB);
        QVERIFY(given[2].advice == WriteBehind::Advice::DropPages && given[2].offset == 0);
        QCOMPARE(given[2].length, 16 * MiB);
    }
};

ZORAVI_TEST_GUILESS_MAIN(TestWriteBehind)
#include "tst_write_behind.moc"
