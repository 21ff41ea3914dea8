// The memory status from /proc/meminfo: the commit room under both overcommit policies, unreadable text, the
// test override of the file, and the recent reading reused for a second.
#include "platform/memory_status.h"

#include "support/temp_env.h"
#include "support/test_main.h"

#include <QScopeGuard>
#include <QTemporaryFile>
#include <QTest>

using namespace zoravi::platform;

namespace {

// The two commit rules give different answers on this sample: available memory and free swap make
// 8192000 + 1024000 = 9216000 kB, the limit less the committed 10240000 - 4096000 = 6144000 kB.
// MemFree and SwapTotal differ from the fields that count, so reading a wrong line shows.
const QByteArray meminfo =
    "MemTotal:       16384000 kB\n"
    "MemFree:         1000000 kB\n"
    "MemAvailable:    8192000 kB\n"
    "SwapTotal:       2048000 kB\n"
    "SwapFree:        1024000 kB\n"
    "CommitLimit:    10240000 kB\n"
    "Committed_AS:    4096000 kB\n"
    "HugePages_Total:       0\n";

// Expected values are in bytes, and the 64-bit type keeps them whole: 16384000 * 1024 is beyond 32
// bits.
constexpr quint64 kib = 1024;

}  // namespace

class MemoryStatusTest : public QObject {
    Q_OBJECT

private slots:

    void parsing_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("strict");
        QTest::addColumn<quint64>("total");
        QTest::addColumn<quint64>("available");
        QTest::addColumn<quint64>("commit");
        QTest::newRow("heuristic overcommit: free memory and free swap")
            << meminfo << false << 16384000 * kib << 8192000 * kib << (8192000 + 1024000) * kib;
        QTest::newRow("strict overcommit: limit minus committed")
            << meminfo << true << 16384000 * kib << 8192000 * kib << (10240000 - 4096000) * kib;
        // The replaced text must match the sample's spacing exactly; otherwise nothing is replaced
        // and the row sees 6144000 kB instead of none.
        QByteArray overCommitted = meminfo;
        overCommitted.replace("Committed_AS:    4096000", "Committed_AS:   12000000");
        // 10240000 less 12000000 would wrap round to a huge unsigned number; the room has to stop
        // at zero.
        QTest::newRow("committed beyond the limit") << overCommitted << true << 16384000 * kib << 8192000 * kib
                                                     << quint64(0);
        // A missing SwapFree counts as no swap, so the commit room is just the 40 kB available.
        QTest::newRow("no swap lines") << QByteArray("MemTotal: 100 kB\nMemAvailable: 40 kB\n") << false << 100 * kib
                                       << 40 * kib << 40 * kib;
        // MemFree does not stand in for the missing line, and the readable total is dropped with
        // it.
        QTest::newRow("no MemAvailable (kernels before 3.14)")
            << QByteArray("MemTotal: 100 kB\nMemFree: 40 kB\n") << false << quint64(0) << quint64(0) << quint64(0);
        // Under strict overcommit the commit lines are required: without them even the total and
        // available memory come back as zero.
        QTest::newRow("strict without commit lines") << QByteArray("MemTotal: 100 kB\nMemAvailable: 40 kB\n") << true
                                                     << quint64(0) << quint64(0) << quint64(0);
        QTest::newRow("empty") << QByteArray() << false << quint64(0) << quint64(0) << quint64(0);
        // One unreadable number voids the whole reading, the well-formed 12 kB included.
        QTest::newRow("garbled numbers") << QByteArray("MemTotal: x kB\nMemAvailable: 12 kB\n") << false << quint64(0)
                                         << quint64(0) << quint64(0);
    }
    void parsing()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, strict);
        const MemoryStatus status = parseMemoryStatus(text, strict);
        QTEST(status.totalPhysical, "total");
        QTEST(status.availablePhysical, "available");
        QTEST(status.availableCommit, "commit");
    }

    void readsTheSystemOrTheOverride()
    {
        // Real values differ between machines, so only relations that hold on each of them are
        // checked.
        const MemoryStatus system = readMemoryStatus();
        QVERIFY(system.totalPhysical > 0);
        QVERIFY(system.availablePhysical <= system.totalPhysical);

        QTemporaryFile file;
        QVERIFY(file.open());
        file.write("MemTotal: 2048 kB\nMemAvailable: 1024 kB\nSwapFree: 0 kB\nCommitLimit: 4096 kB\n"
                   "Committed_AS: 1024 kB\n");
        // Closing writes out the buffered text; the file itself stays on disk until the object is
        // destroyed.
        file.close();
        zoravi::test::ScopedEnv override("ZORAVI_MEMINFO", QFile::encodeName(file.fileName()));
        const MemoryStatus fake = readMemoryStatus();
        // The commit room is left out, since it depends on the policy: these lines give 1024 kB
        // under heuristic overcommit and 3072 kB under strict.
        QCOMPARE(fake.totalPhysical, 2048 * kib);
        QCOMPARE(fake.availablePhysical, 1024 * kib);
    }

    // Within a second the first reading is given again, whatever the file says by then; then the file is read anew.
    // Naming another file reads it at once.
    void recentStatusIsReadAtMostOncePerInterval()
    {
        qint64 now = 5000;
        // The clock refers to a local variable, so the guard below must take it out again even
        // when a failed check returns early.
        setMemoryStatusClockForTesting([&now] { return now; });
        const auto restore = qScopeGuard([] { setMemoryStatusClockForTesting({}); });
        QTemporaryFile file;
        QVERIFY(file.open());
        // Emptying the file and going back to its start leaves no tail of a longer text. A failed
        // check in here only leaves the lambda, not the test.
        const auto writeAvailable = [&](int kibAvailable) {
            QVERIFY(file.resize(0) && file.seek(0));
            file.write(QByteArray("MemTotal: 4096 kB\nMemAvailable: ") + QByteArray::number(kibAvailable) + " kB\n");
            QVERIFY(file.flush());
        };
        writeAvailable(1024);
        zoravi::test::ScopedEnv override("ZORAVI_MEMINFO", QFile::encodeName(file.fileName()));
        QCOMPARE(recentMemoryStatus().availablePhysical, 1024 * kib);
        writeAvailable(3072);
        // One millisecond short of the interval, so the old 1024 kB must still come back although
        // the file says 3072.
        now += recentStatusMs - 1;
        QCOMPARE(recentMemoryStatus().availablePhysical, 1024 * kib);
        now += 1;
        QCOMPARE(recentMemoryStatus().availablePhysical, 3072 * kib);

        // The clock stands still from here on, so only the changed file name can bring the new
        // value.
        QTemporaryFile other;
        QVERIFY(other.open());
        other.write("MemTotal: 4096 kB\nMemAvailable: 512 kB\n");
        QVERIFY(other.flush());
        zoravi::test::ScopedEnv another("ZORAVI_MEMINFO", QFile::encodeName(other.fileName()));
        QCOMPARE(recentMemoryStatus().availablePhysical, 512 * kib);
    }
};

ZORAVI_TEST_GUILESS_MAIN(MemoryStatusTest)
#include "tst_memory_status.moc"
