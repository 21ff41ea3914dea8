// Descriptor chains: trees deeper than PATH_MAX, links refused on the way, FIFOs refused without blocking,
// no-replace renames that see dangling links, and all-or-nothing replacement.
#include "platform/directory_chain.h"
#include "platform/link_free_tree.h"
#include "platform/system_error_text.h"
#include "platform/write_all.h"
#include "support/test_main.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <climits>
#include <memory>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace zoravi::platform;

class TestDirectoryChain : public QObject {
    Q_OBJECT

private slots:
    void treeDeeperThanPathMax()
    {
        QTemporaryDir dir;
        const QString level = QString(200, QLatin1Char('d'));
        QString deep = dir.path();
        QList<QByteArray> steps;
        for (int i = 0; i < 30; ++i) {
            deep += QLatin1Char('/') + level;
            steps.append(level.toUtf8());
        }
        QVERIFY(deep.toUtf8().size() > PATH_MAX);
        steps.append("file.bin");
        QVERIFY(walkWithoutLinks(dir.path(), steps, true));

        DirectoryChain chain;
        QVERIFY(chain.hold(deep));
        QCOMPARE(chain.directory(), deep);
        const int fd = openRegularAt(chain.fd(), "file.bin", O_RDWR | O_CREAT | O_EXCL);
        QVERIFY(fd >= 0);
        QVERIFY(writeAllFd(fd, "payload", 7));
        ::close(fd);
        const EntryStatus status = entryStatus(deep + QStringLiteral("/file.bin"));
        QVERIFY(status.exists && status.regular);
        QCOMPARE(status.size, 7);
        QVERIFY(chain.stillInPlace());

        // Plain path calls cannot reach it; the descriptors can remove the whole tree.
        QVERIFY(!QFile::exists(deep + QStringLiteral("/file.bin")));
        chain.release();
        DirectoryChain top;
        QVERIFY(top.hold(dir.path()));
        QVERIFY(removeTreeWithoutLinks(top.fd(), level.toUtf8()));
        QVERIFY(QDir(dir.path()).isEmpty());
    }

    void linksOnTheWayAreRefused()
    {
        QTemporaryDir dir;
        QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("real/sub"))));
        QVERIFY(QFile::link(dir.filePath(QStringLiteral("real")), dir.filePath(QStringLiteral("link"))));
        DirectoryChain chain;
        QVERIFY(!chain.hold(dir.filePath(QStringLiteral("link/sub"))));
        QVERIFY(!chain.isHeld());
        QVERIFY(!chain.hold(dir.filePath(QStringLiteral("link"))));
        QVERIFY(chain.hold(dir.filePath(QStringLiteral("real/sub"))));
        QVERIFY(!chain.hold(dir.filePath(QStringLiteral("missing"))));
        QVERIFY(!chain.isHeld());

        const EntryStatus link = entryStatus(dir.filePath(QStringLiteral("link")));
        QVERIFY(link.exists && link.symlink && !link.directory);
        QVERIFY(entryStatus(dir.filePath(QStringLiteral("link/sub"))).directory);  // lstat: only the last is taken as is

        // A held folder that is moved away is noticed.
        QVERIFY(chain.hold(dir.filePath(QStringLiteral("real/sub"))));
        QVERIFY(QDir().rename(dir.filePath(QStringLiteral("real")), dir.filePath(QStringLiteral("moved"))));
        QVERIFY(!chain.stillInPlace());
    }

    void onlyRegularFilesOpen()
    {
        QTemporaryDir dir;
        DirectoryChain chain;
        QVERIFY(chain.hold(dir.path()));
        QVERIFY(::mkfifo(QFile::encodeName(dir.filePath(QStringLiteral("fifo"))).constData(), 0600) == 0);
        // Neither mode blocks on the FIFO without a peer, and both refuse it.
        QCOMPARE(openRegularAt(chain.fd(), "fifo", O_RDONLY), -1);
        QCOMPARE(openRegularAt(chain.fd(), "fifo", O_RDWR), -1);
        QVERIFY(QDir().mkdir(dir.filePath(QStringLiteral("folder"))));
        QCOMPARE(openRegularAt(chain.fd(), "folder", O_RDONLY), -1);
        QVERIFY(QFile::link(QStringLiteral("/etc/hostname"), dir.filePath(QStringLiteral("link"))));
        QCOMPARE(openRegularAt(chain.fd(), "link", O_RDONLY), -1);
        QVERIFY(QFile::link(dir.filePath(QStringLiteral("nowhere")), dir.filePath(QStringLiteral("dangling"))));
        QCOMPARE(openRegularAt(chain.fd(), "dangling", O_RDWR | O_CREAT), -1);
        QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("nowhere"))));
    }

    void renameNeverReplaces()
    {
        QTemporaryDir dir;
        DirectoryChain chain;
        QVERIFY(chain.hold(dir.path()));
        QFile(dir.filePath(QStringLiteral("a"))).open(QIODevice::WriteOnly);
        QFile target(dir.filePath(QStringLiteral("b")));
        QVERIFY(target.open(QIODevice::WriteOnly) && target.write("keep") == 4);
        target.close();
        QCOMPARE(renameNoReplaceAt(chain.fd(), "a", chain.fd(), "b"), Placement::TargetExists);
        // A dangling link is an existing name too.
        QVERIFY(QFile::link(dir.filePath(QStringLiteral("nowhere")), dir.filePath(QStringLiteral("c"))));
        QCOMPARE(renameNoReplaceAt(chain.fd(), "a", chain.fd(), "c"), Placement::TargetExists);
        QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("nowhere"))));
        QCOMPARE(renameNoReplaceAt(chain.fd(), "a", chain.fd(), "d"), Placement::Placed);
        QCOMPARE(renameNoReplaceAt(chain.fd(), "a", chain.fd(), "e"), Placement::Failed);
        QFile kept(dir.filePath(QStringLiteral("b")));
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), QByteArray("keep"));
    }

    void replaceIsAllOrNothing()
    {
        QTemporaryDir dir;
        DirectoryChain chain;
        QVERIFY(chain.hold(dir.path()));
        QVERIFY(replaceFileAt(chain.fd(), "state.json", "one"));
        QVERIFY(replaceFileAt(chain.fd(), "state.json", "two"));
        QFile file(dir.filePath(QStringLiteral("state.json")));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("two"));
        // A folder in the way: the save fails with a reason and leaves no temporary file behind.
        QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("busy/x"))));
        QString error;
        QVERIFY(!replaceFileAt(chain.fd(), "busy", "three", &error));
        QCOMPARE(error, QStringLiteral("同名的文件夹已存在"));
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::NoDotAndDotDot), QStringList{"state.json"});
    }

    // The reason reaches users inside Chinese messages: told by kind, never the system's English text.
    void replaceTellsTheReasonInChinese()
    {
        auto dir = std::make_unique<QTemporaryDir>();
        DirectoryChain chain;
        QVERIFY(chain.hold(dir->path()));
        dir.reset();  // the held folder is gone
        QString error;
        QVERIFY(!replaceFileAt(chain.fd(), "state.json", "one", &error));
        QCOMPARE(error, QStringLiteral("文件或文件夹不存在"));
    }

    void systemErrorTexts_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("text");
        QTest::newRow("no access") << int(EACCES) << "没有访问权限";
        QTest::newRow("not permitted") << int(EPERM) << "没有访问权限";
        QTest::newRow("missing") << int(ENOENT) << "文件或文件夹不存在";
        QTest::newRow("disk full") << int(ENOSPC) << "磁盘空间不足";
        QTest::newRow("read-only") << int(EROFS) << "磁盘为只读";
        QTest::newRow("unknown") << 123456 << "系统错误 123456";
    }

    void systemErrorTexts()
    {
        QFETCH(int, code);
        QFETCH(QString, text);
        QCOMPARE(systemErrorText(code), text);
    }

    void entryNames()
    {
        QVERIFY(entryNameBytes(QString(255, QLatin1Char('a'))).size() == 255);
        QVERIFY(entryNameBytes(QString(256, QLatin1Char('a'))).isEmpty());
        QVERIFY(entryNameBytes(QString(86, QChar(0x82B1))).isEmpty());
        QVERIFY(entryNameBytes(QStringLiteral("a/b")).isEmpty());
        QVERIFY(entryNameBytes(QStringLiteral("..")).isEmpty());
        QVERIFY(entryNameBytes(QString(QChar(0xDC00))).isEmpty());
        QCOMPARE(entryNameBytes(QStringLiteral("花")), QByteArray("\xe8\x8a\xb1"));
    }
};

ZORAVI_TEST_GUILESS_MAIN(TestDirectoryChain)
#include "tst_directory_chain.moc"
