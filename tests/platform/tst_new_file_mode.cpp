/*
 * Checks that the permissions promised for a new file are those a file really gets. For each umask
 * a file is created and its permissions compared with the answer given under that same umask.
 */
#include "platform/new_file_mode.h"
#include "support/test_main.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using namespace zoravi;

namespace {

// The separate flags for the current user are left out of the comparison.
constexpr QFileDevice::Permissions modeBits = QFileDevice::ReadOwner | QFileDevice::WriteOwner
    | QFileDevice::ExeOwner | QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup
    | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;

}  // namespace

class NewFileModeTest : public QObject {
    Q_OBJECT

private slots:
    // Whatever the umask, the answer is what an ordinary new file gets.
    void matchesAFreshFile_data()
    {
        QTest::addColumn<int>("mask");
        QTest::newRow("022") << 022;
        QTest::newRow("077") << 077;
        QTest::newRow("002") << 002;
        QTest::newRow("027") << 027;
    }

    void matchesAFreshFile()
    {
        QFETCH(int, mask);
        // The umask belongs to the whole process, so it is put back before the checks, which
        // return early on failure.
        const mode_t previous = ::umask(mode_t(mask));
        QTemporaryDir folder;
        QFile file(folder.filePath(QStringLiteral("fresh")));
        const bool opened = file.open(QIODevice::WriteOnly);
        // Under 027, for example, 0666 becomes 0640.
        const QFileDevice::Permissions expected = file.permissions() & modeBits;
        const QFileDevice::Permissions answered = platform::newFilePermissions() & modeBits;
        ::umask(previous);
        QVERIFY(opened);
        QCOMPARE(answered, expected);
    }
};

ZORAVI_TEST_GUILESS_MAIN(NewFileModeTest)
#include "tst_new_file_mode.moc"
