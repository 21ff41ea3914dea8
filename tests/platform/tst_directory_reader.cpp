#include "platform/directory_reader.h"
#include "support/test_main.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace zoravi::platform;

namespace {

void touch(const QString& path)
{
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(path));
}

const DirectoryEntry* find(const QList<DirectoryEntry>& entries, const QString& name)
{
    auto it = std::find_if(entries.begin(), entries.end(), [&](const DirectoryEntry& e) { return e.name == name; });
    return it == entries.end() ? nullptr : &*it;
}

}  // namespace

class TestDirectoryReader : public QObject {
    Q_OBJECT

private slots:
    void typesAndLinks()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QDir root(dir.path());
        touch(root.filePath("plain.png"));
        touch(root.filePath(".hidden"));
        touch(root.filePath("名字 with blank.tif"));
        QVERIFY(root.mkdir("sub"));
        QVERIFY(QFile::link(root.filePath("sub"), root.filePath("toSub")));
        QVERIFY(QFile::link(root.filePath("plain.png"), root.filePath("toFile")));
        QVERIFY(QFile::link(root.filePath("missing"), root.filePath("dangling")));
        QCOMPARE(::mkfifo(QFile::encodeName(root.filePath("pipe")).constData(), 0600), 0);

        const auto entries = listDirectory(dir.path());
        QVERIFY(entries);
        QCOMPARE(entries->size(), 8);  // no "." or ".."; hidden names are the caller's business
        QCOMPARE(find(*entries, "plain.png")->type, EntryType::File);
        QCOMPARE(find(*entries, ".hidden")->type, EntryType::File);
        QVERIFY(find(*entries, "名字 with blank.tif"));
        QCOMPARE(find(*entries, "sub")->type, EntryType::Directory);
        QCOMPARE(find(*entries, "toSub")->type, EntryType::Symlink);
        QCOMPARE(find(*entries, "toSub")->linkTarget, EntryType::Directory);
        QCOMPARE(find(*entries, "toFile")->linkTarget, EntryType::File);
        QCOMPARE(find(*entries, "dangling")->linkTarget, EntryType::Unknown);
        QCOMPARE(find(*entries, "sub")->linkTarget, EntryType::Unknown);
        QCOMPARE(find(*entries, "pipe")->type, EntryType::Other);
    }

    void manyEntriesSpanSeveralReads()
    {
        // 64 KiB per read holds roughly 1,500 of these records: 6,000 need several reads.
        QTemporaryDir dir;
        const QDir root(dir.path());
        for (int i = 0; i < 6000; ++i)
            touch(root.filePath(QStringLiteral("file-with-a-longish-name-%1.jpg").arg(i)));
        const auto entries = listDirectory(dir.path());
        QVERIFY(entries);
        QCOMPARE(entries->size(), 6000);
        QStringList names;
        for (const DirectoryEntry& entry : *entries)
            names.append(entry.name);
        names.removeDuplicates();
        QCOMPARE(names.size(), 6000);
    }

    void failures_data()
    {
        QTest::addColumn<QString>("relative");
        QTest::addColumn<int>("expectedErrno");
        QTest::newRow("missing") << "nothing-here" << ENOENT;
        QTest::newRow("a file") << "file.txt" << ENOTDIR;
    }
    void failures()
    {
        QFETCH(QString, relative);
        QFETCH(int, expectedErrno);
        QTemporaryDir dir;
        touch(QDir(dir.path()).filePath("file.txt"));
        int error = 0;
        QVERIFY(!listDirectory(QDir(dir.path()).filePath(relative), &error));
        QCOMPARE(error, expectedErrno);
    }

    void childOpenNeverFollowsLinks()
    {
        QTemporaryDir dir;
        const QDir root(dir.path());
        QVERIFY(root.mkdir("real"));
        touch(root.filePath("real/inside.png"));
        QVERIFY(QFile::link(root.filePath("real"), root.filePath("link")));

        DirectoryReader parent(dir.path());
        QVERIFY(parent.isOpen());
        DirectoryReader real(parent.fd(), "real");
        QVERIFY(real.isOpen());
        DirectoryReader::Entry entry;
        QVERIFY(real.next(entry));
        QCOMPARE(QByteArray(entry.name), QByteArray("inside.png"));
        QVERIFY(!real.next(entry));
        QCOMPARE(real.error(), 0);

        DirectoryReader link(parent.fd(), "link");
        QVERIFY(!link.isOpen());
        QVERIFY(link.error() == ELOOP || link.error() == ENOTDIR);

        struct stat info;
        QCOMPARE(::stat(QFile::encodeName(dir.path()).constData(), &info), 0);
        QCOMPARE(parent.deviceId().value_or(0), static_cast<unsigned long long>(info.st_dev));
    }
};

ZORAVI_TEST_MAIN(TestDirectoryReader)
#include "tst_directory_reader.moc"
