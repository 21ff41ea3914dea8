// The program's own path: the real file behind a link, also in a folder whose name is not plain ASCII.
#include "platform/program_path.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>

using namespace zoravi::platform;

namespace {

// Run as a child with this variable set, the test program only prints what it finds for itself.
const char* const printVariable = "ZORAVI_PRINT_PROGRAM_PATH";

}  // namespace

class ProgramPathTest : public QObject {
    Q_OBJECT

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
        child.start(link, {});
        QVERIFY(child.waitForFinished(20000));
        QCOMPARE(child.exitCode(), 0);
        const QFileInfo real(copy);
        QCOMPARE(QString::fromUtf8(child.readAllStandardOutput()),
                 real.canonicalFilePath() + QLatin1Char('\n') + real.canonicalPath());
    }
};

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsSet(printVariable)) {
        std::printf("%s\n%s", executablePath().toUtf8().constData(), programFolder().toUtf8().constData());
        return 0;
    }
    QCoreApplication app(argc, argv);
    ProgramPathTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_program_path.moc"
