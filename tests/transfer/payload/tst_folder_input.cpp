// The sending side of a first-version folder payload: the stream from any offset, the independent reader script,
// and every way a changed source or a cancel turns into a closed device or a failed read.
#include "transfer/payload/folder_input.h"

#include "folder1_fixture.h"
#include "platform/running_sha256.h"
#include "stream_fixture.h"
#include "support/build_paths.h"
#include "support/test_main.h"
#include "transfer/payload/folder_index.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>

using namespace zoravi::transfer;
using namespace zoravi::test;

namespace {

// The stream built from the header block and the files themselves, without FolderInput.
QByteArray expectedStream(const QString& folder, const QByteArray& block)
{
    FolderIndex index;
    if (!parseFolderIndex(block, index))
        return {};
    QByteArray stream = block;
    for (const FolderIndex::Entry& entry : std::as_const(index.entries)) {
        if (entry.isDir)
            continue;
        const QByteArray bytes = readBytes(folder + QLatin1Char('/') + entry.path);
        stream += bytes + zoravi::platform::RunningSha256::hash(bytes);
    }
    return stream;
}

// Sets a path's modification time (nanoseconds since 1970) without following a link.
bool setModified(const QString& path, qint64 ns)
{
    const timespec times[2] = {{0, UTIME_OMIT}, {time_t(ns / 1000000000), long(ns % 1000000000)}};
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

qint64 modifiedNs(const QString& path)
{
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

}  // namespace

class TestFolderInput : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;

    QString freshTree(const QString& name, int extra = 0)
    {
        const QString root = m_dir.filePath(name);
        if (!makeFolder1Tree(root, extra))
            return {};
        return root;
    }

private slots:
    void streamFromAnyOffset()
    {
        const QString root = freshTree(QStringLiteral("纹样 src"));
        QVERIFY(!root.isEmpty());
        const File file = folder1Source(root, m_dir.filePath(QStringLiteral("a.json")));
        const QByteArray expected = expectedStream(root, folder1HeaderBlock(root));
        QCOMPARE(file.size, qint64(expected.size()));

        FolderInput input(file, newCancelFlag());
        QVERIFY(input.isOpen());
        QVERIFY(!input.isSequential());
        QCOMPARE(input.size(), file.size);
        QVERIFY(!input.isWritable());
        QTest::ignoreMessage(QtWarningMsg, "QIODevice::write (QIODevice): ReadOnly device");
        QCOMPARE(input.write("x", 1), qint64(-1));

        for (const qint64 piece : {qint64(1024 * 1024), qint64(4096), qint64(7), qint64(3 * 1024 * 1024)})
            QCOMPARE(readFolder1Stream(file, 0, piece), expected);

        FolderIndex index;
        QVERIFY(file.loadFolderSource(index));
        QCOMPARE(index.source, file.path);
        // Into the header, into the big file's bytes, its digest, a zero-byte file's digest, the last byte and the end.
        QList<qint64> offsets{5, index.header.size(), 1024 * 1024, file.size - 1, file.size};
        for (const FolderIndex::Entry& entry : std::as_const(index.entries)) {
            if (entry.isDir)
                continue;
            offsets << entry.offset + entry.size / 2 << entry.offset + entry.size + 7;
            QVERIFY(entry.modified > 0);
        }
        for (const qint64 offset : offsets)
            QCOMPARE(readFolder1Stream(file, offset, 65536), expected.mid(offset));

        // A seek past the end is refused, one to the end reads nothing.
        QVERIFY(!input.seek(file.size + 1));
        QVERIFY(!input.seek(-1));
        QVERIFY(input.seek(file.size));
        QCOMPARE(input.read(16), QByteArray());
    }

    void emptyFolder()
    {
        const QString root = m_dir.filePath(QStringLiteral("空"));
        QVERIFY(QDir().mkpath(root));
        const File file = folder1Source(root, m_dir.filePath(QStringLiteral("empty.json")));
        const QByteArray block = folder1HeaderBlock(root);
        QCOMPARE(file.size, qint64(block.size()));
        QCOMPARE(readFolder1Stream(file, 0, 5), block);
    }

    void independentReader()
    {
        const QString root = freshTree(QStringLiteral("花型 py"), 40);
        QVERIFY(!root.isEmpty());
        const File file = folder1Source(root, m_dir.filePath(QStringLiteral("py.json")));
        const QByteArray stream = readFolder1Stream(file);
        QVERIFY(!stream.isEmpty());
        const QString streamPath = m_dir.filePath(QStringLiteral("py.stream"));
        QVERIFY(writeBytes(streamPath, stream));
        const QString out = m_dir.filePath(QStringLiteral("py-out"));
        QVERIFY(QDir().mkpath(out));

        QProcess python;
        const QString script = zoravi::test::testSourceFile("zvfold1.py");
        python.start(QStringLiteral("python3"), { script, QStringLiteral("read"), streamPath, out });
        QVERIFY(python.waitForFinished(zoravi::test::HangGuardMs));
        QVERIFY2(python.exitCode() == 0, python.readAllStandardError().constData());
        const QJsonObject parsed = QJsonDocument::fromJson(python.readAllStandardOutput()).object();
        QCOMPARE(parsed.value(QStringLiteral("root")).toString(), QStringLiteral("花型 py"));
        QCOMPARE(parsed.value(QStringLiteral("header_sha256")).toString(), file.sha256);
        QCOMPARE(parsed.value(QStringLiteral("total")).toInteger(), file.size);
        QCOMPARE(parsed.value(QStringLiteral("files")).toInt(), 44);
        QVERIFY(sameTree(root, out + QStringLiteral("/花型 py")));
    }

    void sourceRecordMustMatch()
    {
        const QString root = freshTree(QStringLiteral("record"));
        QVERIFY(!root.isEmpty());
        const QString manifest = m_dir.filePath(QStringLiteral("record.json"));
        const File file = folder1Source(root, manifest);
        QVERIFY(FolderInput(file, newCancelFlag()).isOpen());

        File other = file;
        other.sha256[0] = other.sha256[0] == QLatin1Char('0') ? QLatin1Char('1') : QLatin1Char('0');
        QVERIFY(!FolderInput(other, newCancelFlag()).isOpen());
        other = file;
        other.size += 1;
        QVERIFY(!FolderInput(other, newCancelFlag()).isOpen());
        other = file;
        other.path += QLatin1Char('/');
        QVERIFY(!FolderInput(other, newCancelFlag()).isOpen());
        other = file;
        other.manifest = m_dir.filePath(QStringLiteral("missing.json"));
        QVERIFY(!FolderInput(other, newCancelFlag()).isOpen());
        other.manifest.clear();
        QVERIFY(!FolderInput(other, newCancelFlag()).isOpen());

        // A record over 32 MiB is not read at all, even when it would parse.
        QByteArray record = readBytes(manifest);
        record.chop(1);
        record += QByteArray(32 * 1024 * 1024, ' ') + '}';
        const QString big = m_dir.filePath(QStringLiteral("big.json"));
        QVERIFY(writeBytes(big, record));
        other = file;
        other.manifest = big;
        QVERIFY(!FolderInput(other, newCancelFlag()).isOpen());

        // The folder's own modification time is part of the record.
        QVERIFY(setModified(root, modifiedNs(root) + 2000000000));
        QVERIFY(!FolderInput(file, newCancelFlag()).isOpen());
        QVERIFY(!file.unchanged());
    }

    // Each change, made once the stream is past its header, fails the read that meets it.
    void changedSource_data()
    {
        QTest::addColumn<QString>("change");
        QTest::newRow("other size") << QStringLiteral("size");
        QTest::newRow("other time, same size") << QStringLiteral("time");
        QTest::newRow("replaced by a link") << QStringLiteral("link");
        QTest::newRow("rewritten in place, time restored") << QStringLiteral("inplace");
    }

    void changedSource()
    {
        QFETCH(QString, change);
        const QString root = freshTree(QStringLiteral("changed-") + change);
        QVERIFY(!root.isEmpty());
        const File file = folder1Source(root, m_dir.filePath(QStringLiteral("changed-%1.json").arg(change)));
        QVERIFY(file.unchanged());
        FolderIndex index;
        QVERIFY(file.loadFolderSource(index));
        const auto target = std::find_if(index.entries.cbegin(), index.entries.cend(), [](const FolderIndex::Entry& e) {
            return e.path == QStringLiteral("花型 A/深/层/z.bin");
        });
        QVERIFY(target != index.entries.cend());
        const QString path = root + QStringLiteral("/花型 A/深/层/z.bin");
        const QString folder = root + QStringLiteral("/花型 A/深/层");
        const qint64 folderTime = modifiedNs(folder);
        const qint64 fileTime = modifiedNs(path);

        FolderInput input(file, newCancelFlag());
        QVERIFY(input.isOpen());
        // Read into the middle of the file's bytes, then change it.
        QVERIFY(input.seek(target->offset + 100));
        QCOMPARE(input.read(200).size(), 200);
        if (change == QStringLiteral("size")) {
            QVERIFY(writeBytes(path, continuousTone(1001, 5)));
        } else if (change == QStringLiteral("time")) {
            QVERIFY(setModified(path, fileTime + 5000000000));
        } else if (change == QStringLiteral("link")) {
            const QString copy = m_dir.filePath(QStringLiteral("elsewhere.bin"));
            QVERIFY(QFile::copy(path, copy));
            QVERIFY(QFile::remove(path));
            QVERIFY(QFile::link(copy, path));
            QVERIFY(setModified(folder, folderTime));
        } else {
            QFile rewrite(path);
            QVERIFY(rewrite.open(QIODevice::ReadWrite));
            QVERIFY(rewrite.seek(900));
            QVERIFY(rewrite.write("XX", 2) == 2);
            rewrite.close();
            QVERIFY(setModified(path, fileTime));
        }
        // The rest of the file's bytes may still come, but never its digest.
        QByteArray rest(int(target->size + 32), Qt::Uninitialized);
        QVERIFY(input.read(rest.data(), rest.size()) < target->size - 300 + 32);
        // A fresh device reading from the start fails too (opening or at this file) for the kinds the path shows.
        if (change != QStringLiteral("inplace"))
            QVERIFY(readFolder1Stream(file).isEmpty());
    }

    void changeBehindTheReadIsCaughtAtTheEnd()
    {
        const QString root = freshTree(QStringLiteral("behind"));
        QVERIFY(!root.isEmpty());
        const File file = folder1Source(root, m_dir.filePath(QStringLiteral("behind.json")));
        FolderInput input(file, newCancelFlag());
        QVERIFY(input.isOpen());
        const QByteArray head = input.read(file.size - 10);
        QCOMPARE(head.size(), file.size - 10);
        // b.txt comes first in the stream and was already sent; the final check still sees it changed.
        QVERIFY(setModified(root + QStringLiteral("/b.txt"), modifiedNs(root + QStringLiteral("/b.txt")) + 3000000000));
        char tail[10];
        QCOMPARE(input.read(tail, 10), qint64(-1));
    }

    void cancel()
    {
        const QString root = freshTree(QStringLiteral("cancel"));
        QVERIFY(!root.isEmpty());
        const File file = folder1Source(root, m_dir.filePath(QStringLiteral("cancel.json")));
        const CancelFlag flag = newCancelFlag();
        FolderInput input(file, flag);
        QVERIFY(input.isOpen());
        QCOMPARE(input.read(100).size(), 100);
        flag->store(true);
        char buffer[100];
        QCOMPARE(input.read(buffer, 100), qint64(-1));
        // Cancelled before construction: the last check of the source gives up and the device stays closed.
        QVERIFY(!FolderInput(file, flag).isOpen());
    }
};

ZORAVI_TEST_GUILESS_MAIN(TestFolderInput)
#include "tst_folder_input.moc"
