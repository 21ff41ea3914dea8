// Starting a program from an open descriptor: what runs is the file that was opened, even after its path has been
// given to another file; failures to execute are reported, not taken for a start.
#include "platform/detached_process.h"
#include "support/test_main.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <unistd.h>

using namespace zoravi;

class TestDetachedProcess : public QObject {
    Q_OBJECT

private slots:
    void theOpenedFileRunsEvenAfterItsPathWasReplaced()
    {
        QTemporaryDir dir;
        const QString program = dir.filePath("program");
        // touch under another name: its argument names the file it creates.
        QVERIFY(QFile::copy(QStringLiteral("/usr/bin/touch"), program));
        const int fd = ::open(QFile::encodeName(program).constData(), O_RDONLY | O_CLOEXEC);
        QVERIFY(fd >= 0);
        // The path now names a program that would create nothing.
        QVERIFY(QFile::remove(program));
        QVERIFY(QFile::copy(QStringLiteral("/bin/true"), program));

        QVERIFY(platform::startDetachedFromFile(fd, program, { "created by the opened file" }, dir.path()));
        QVERIFY(QTest::qWaitFor([&dir] { return QFile::exists(dir.filePath("created by the opened file")); }, zoravi::test::HangGuardMs));
        ::close(fd);
    }

    void failuresAreReported()
    {
        QTemporaryDir dir;
        const QString data = dir.filePath("data");
        QFile file(data);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("not a program");
        file.close();
        QVERIFY(QFile::setPermissions(data, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        const int dataFd = ::open(QFile::encodeName(data).constData(), O_RDONLY | O_CLOEXEC);
        QVERIFY(!platform::startDetachedFromFile(dataFd, data, {}, dir.path()));
        ::close(dataFd);

        const int trueFd = ::open("/bin/true", O_RDONLY | O_CLOEXEC);
        QVERIFY(!platform::startDetachedFromFile(trueFd, "/bin/true", {}, dir.filePath("no such folder")));
        QVERIFY(platform::startDetachedFromFile(trueFd, "/bin/true", {}, dir.path()));
        ::close(trueFd);
        QVERIFY(!platform::startDetachedFromFile(-1, "/bin/true", {}, dir.path()));
    }
};

ZORAVI_TEST_GUILESS_MAIN(TestDetachedProcess)
#include "tst_detached_process.moc"
