// A guarded mapping keeps working when another program truncates the file under it; a fault outside every guarded
// mapping still ends the process as before.
#include "platform/guarded_file_mapping.h"
#include "support/resident_pages.h"
#include "support/test_main.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

using zoravi::platform::GuardedFileMapping;
using zoravi::test::residentKbOfMapping;

namespace {

bool writeFile(const QString& path, qint64 size, char fill)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(QByteArray(size, fill)) == size;
}

}  // namespace

class GuardedFileMappingTest : public QObject {
    Q_OBJECT

private slots:
    // QtTest's crash handler claims SIGBUS (and would try to attach a debugger in the forked child); the guard,
    // installed by the first mapping, must find the process's default action to fall back to, as in the program.
    void initTestCase()
    {
        struct sigaction defaultAction {};
        defaultAction.sa_handler = SIG_DFL;
        QCOMPARE(::sigaction(SIGBUS, &defaultAction, nullptr), 0);
    }

    void truncatedFileReadsZeros()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("pixels.raw");
        const qint64 size = 1 << 20;
        QVERIFY(writeFile(path, size, 'x'));
        auto mapping = GuardedFileMapping::map(path, size);
        QVERIFY(mapping);
        QCOMPARE(mapping->data()[size - 1], uchar('x'));
        QVERIFY(!mapping->damaged());

        QVERIFY(QFile::resize(path, 5000));
        qint64 nonZeroTail = 0;
        for (qint64 i = 8192; i < size; ++i)
            nonZeroTail += mapping->data()[i] != 0;
        QCOMPARE(nonZeroTail, 0);
        QCOMPARE(mapping->data()[0], uchar('x'));  // pages still backed by the file keep their bytes
        QVERIFY(mapping->damaged());
    }

    void releasedPagesLeaveTheProcess()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("strips.raw");
        const qint64 size = 16 << 20;
        QVERIFY(writeFile(path, size, 's'));
        auto mapping = GuardedFileMapping::map(path, size);
        QVERIFY(mapping);
        const qint64 page = ::sysconf(_SC_PAGESIZE);
        qint64 sum = 0;
        for (qint64 i = 0; i < size; i += page)
            sum += mapping->data()[i];
        QCOMPARE(sum, qint64('s') * (size / page));
        QVERIFY2(residentKbOfMapping(mapping->data()) >= size / 1024 - 64, qPrintable(QString::number(residentKbOfMapping(mapping->data()))));

        // The whole pages inside a range go (the kernel may drop the rest of a large folio with them).
        mapping->release(page / 2, 3 * page);
        QVERIFY(residentKbOfMapping(mapping->data()) <= size / 1024 - 2 * page / 1024);
        mapping->release(0, size);
        QVERIFY2(residentKbOfMapping(mapping->data()) <= 64, qPrintable(QString::number(residentKbOfMapping(mapping->data()))));
        // Released pages read from the file again.
        QCOMPARE(mapping->data()[size / 2], uchar('s'));
        QVERIFY(!mapping->damaged());
    }

    void populatedPagesAreMappedAtOnce()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("populated.raw");
        const qint64 size = 16 << 20;
        QVERIFY(writeFile(path, size, 'p'));
        auto mapping = GuardedFileMapping::map(path, size);
        QVERIFY(mapping);
        QVERIFY(residentKbOfMapping(mapping->data()) <= 64);
        mapping->populate(4 << 20, 8 << 20);
        const qint64 resident = residentKbOfMapping(mapping->data());
        QVERIFY2(resident >= 8 * 1024 && resident <= 12 * 1024, qPrintable(QString::number(resident)));
        // Past the end of a file cut short: nothing is mapped there, and nothing is marked damaged.
        QVERIFY(QFile::resize(path, 1 << 20));
        mapping->release(0, size);
        mapping->populate(0, size);
        QVERIFY(!mapping->damaged());
        QVERIFY(residentKbOfMapping(mapping->data()) <= 2 * 1024);
    }

    void refusesWhatCannotBeMapped()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("short.raw");
        QVERIFY(writeFile(path, 100, 'y'));
        QVERIFY(!GuardedFileMapping::map(path, 101));
        QVERIFY(!GuardedFileMapping::map(path, 0));
        QVERIFY(!GuardedFileMapping::map(dir.path(), 1));
        QVERIFY(!GuardedFileMapping::map(dir.filePath("missing"), 1));
        auto mapping = GuardedFileMapping::map(path, 100);
        QVERIFY(mapping);
        QCOMPARE(mapping->size(), 100);
    }

    void foreignFaultStillEndsTheProcess()
    {
        QTemporaryDir dir;
        const QString guarded = dir.filePath("guarded.raw");
        const QString plain = dir.filePath("plain.raw");
        QVERIFY(writeFile(guarded, 65536, 'g'));
        QVERIFY(writeFile(plain, 65536, 'p'));
        auto mapping = GuardedFileMapping::map(guarded, 65536);  // installs the handler in this process
        QVERIFY(mapping);

        const QByteArray plainName = QFile::encodeName(plain);
        const pid_t child = ::fork();
        if (child == 0) {
            const int fd = ::open(plainName.constData(), O_RDWR);
            auto* bytes = static_cast<volatile unsigned char*>(::mmap(nullptr, 65536, PROT_READ, MAP_SHARED, fd, 0));
            if (::ftruncate(fd, 0) != 0)
                ::_exit(3);
            const unsigned char value = bytes[60000];
            ::_exit(value == 0 ? 4 : 5);
        }
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        QVERIFY(WIFSIGNALED(status));
        QCOMPARE(WTERMSIG(status), SIGBUS);
    }
};

ZORAVI_TEST_GUILESS_MAIN(GuardedFileMappingTest)
#include "tst_guarded_file_mapping.moc"
