#include "platform/file_identity.h"
#include "support/test_main.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <utime.h>

using namespace zoravi::platform;

namespace {

bool write(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

}  // namespace

class TestFileIdentity : public QObject {
    Q_OBJECT

private slots:
    void identityFollowsEveryChange()
    {
        QTemporaryDir dir;
        const QString path = dir.path() + "/a.png";
        QVERIFY(write(path, "12345"));
        const auto first = fileIdentity(path);
        QVERIFY(first);
        QVERIFY(!first->directory);
        QCOMPARE(first->size, 5ull);
        struct stat info;
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &info), 0);
        QCOMPARE(first->inode, static_cast<unsigned long long>(info.st_ino));
        QCOMPARE(first->device, static_cast<unsigned long long>(info.st_dev));

        // A new last-write time alone (same size) is a new version.
        struct utimbuf times { 1000000, 1000000 };
        QCOMPARE(::utime(QFile::encodeName(path).constData(), &times), 0);
        const auto touched = fileIdentity(path);
        QVERIFY(touched->modifiedNs != first->modifiedNs);
        QCOMPARE(touched->modifiedNs, 1000000LL * 1000000000LL);

        // Replaced by another file under the same name: another inode.
        QVERIFY(write(dir.path() + "/b.png", "12345"));
        QCOMPARE(::utime(QFile::encodeName(dir.path() + "/b.png").constData(), &times), 0);
        QVERIFY(QFile::remove(path));
        QVERIFY(QFile::rename(dir.path() + "/b.png", path));
        const auto replaced = fileIdentity(path);
        QCOMPARE(replaced->modifiedNs, touched->modifiedNs);
        QVERIFY(replaced->inode != touched->inode);
    }

    void foldersLinksAndMissingPaths()
    {
        QTemporaryDir dir;
        QVERIFY(QDir(dir.path()).mkdir("sub"));
        QVERIFY(QFile::link(dir.path() + "/sub", dir.path() + "/link"));
        QVERIFY(fileIdentity(dir.path() + "/sub")->directory);
        QVERIFY(fileIdentity(dir.path() + "/link")->directory);
        QCOMPARE(fileIdentity(dir.path() + "/link")->inode, fileIdentity(dir.path() + "/sub")->inode);
        QVERIFY(!fileIdentity(dir.path() + "/missing"));
        QVERIFY(!fileIdentity(QString()));
    }
};

ZORAVI_TEST_MAIN(TestFileIdentity)
#include "tst_file_identity.moc"
