// The program's own path: the real file behind a link, also in a folder whose name is not plain ASCII.
#include "platform/program_path.h"
#include "support/platform_self_start.h"
#include "support/test_main.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <cstdlib>

using namespace zoravi::platform;

namespace {

// Run as a child with this variable set, the test program only prints what it finds for itself.
const char* const printVariable = "ZORAVI_PRINT_PROGRAM_PATH";

}  // namespace

class ProgramPathTest : public QObject {
    Q_OBJECT

public:
    // The child only prints what it finds for itself, before QtTest starts.
    static void initMain()
    {
        if (qEnvironmentVariableIsSet(printVariable)) {
            std::printf("%s\n%s", executablePath().toUtf8().constData(), programFolder().toUtf8().constData());
            std::exit(0);
        }
    }

private slots:
    void ownPath()
    {
        QCOMPARE(executablePath(), QCoreApplication::applicationFilePath());
        QCOMPARE(programFolder(), QCoreApplication::applicationDirPath());
    }

    void startedThroughALinkInAChineseFolder()
    {
        QTemporaryDir root;
        QVERIFY(QDir(root.path()).mkpath(QStringLiteral("程序 目录")));
        const QString folder = root.filePath(QStringLiteral("程序 目录"));
        const QString copy = folder + QStringLiteral("/zoravi-probe");
        QVERIFY(QFile::copy(QCoreApplication::applicationFilePath(), copy));
        const QString link = root.filePath(QStringLiteral("link"));
        QVERIFY(QFile::link(copy, link));

        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QLatin1String(printVariable), QStringLiteral("1"));
        child.setProcessEnvironment(environment);
        child.start(link, zoravi::test::selfStartArguments());
        QVERIFY(child.waitForFinished(zoravi::test::HangGuardMs));
        QCOMPARE(child.exitCode(), 0);
        const QFileInfo real(copy);
        QCOMPARE(QString::fromUtf8(child.readAllStandardOutput()),
                 real.canonicalFilePath() + QLatin1Char('\n') + real.canonicalPath());
    }
};

ZORAVI_TEST_GUILESS_MAIN(ProgramPathTest)

#include "tst_program_path.moc"
