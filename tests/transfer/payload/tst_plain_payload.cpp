// The plain-file payload: preparation, the unchanged test, and verification and placement of a received file.
#include "transfer/payload/plain_payload.h"

#include "platform/running_sha256.h"

#include "support/temp_tree.h"
#include "support/test_main.h"

#include <QDateTime>
#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using namespace zoravi::transfer;

namespace {

// Has the form the payload code accepts, 32 lower-case hex digits. It contains letters, so
// toUpper() gives a different id that must be refused.
const QString payloadTaskId = QStringLiteral("0123456789abcdef0123456789abcdef");

// Makes the same bytes on every run from a fixed seed. The unsigned state wraps at 32 bits, which
// is well defined, and the top byte is taken because the low bits of such a generator repeat
// quickly. The first state is 3554416254, so the first byte is 0xD3. Every byte is written, so the
// uninitialized buffer does not show through.
QByteArray continuousBytes(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    quint32 state = 12345;
    for (char& c : bytes) {
        state = state * 1103515245u + 12345u;
        c = char(state >> 24);
    }
    return bytes;
}

// toHex() writes lower-case digits, the only form finishFile accepts, as finishFailures shows with
// an upper-case digest.
QString sha(const QByteArray& bytes)
{
    return QString::fromLatin1(zoravi::platform::RunningSha256::hash(bytes).toHex());
}

}  // namespace

// Covers both ends of a plain transfer. On the sending side prepareFile turns a path into a File
// record, and unchanged() later compares the record with the disk. On the receiving side
// received() puts a finished part in place, and finishFile checks its length and digest before
// moving it to a free name. Slots ending in _data supply the rows for the slot of the same name.
class TestPlainPayload : public QObject {
    Q_OBJECT

private:
    // Writes the part and a record that agrees with it, so finishFile succeeds unless a test then
    // spoils one of the two. Only id, name, size and digest are filled in; placement needs no
    // more.
    File received(const QString& recv, const QString& name, const QByteArray& content)
    {
        zoravi::test::writeFile(partialPath(recv, payloadTaskId), content);
        File file;
        file.id = payloadTaskId;
        file.name = name;
        file.size = content.size();
        file.sha256 = sha(content);
        return file;
    }

private slots:
    void prepareHashesRegularFilesOnly()
    {
        QTemporaryDir dir;
        // 3,145,745 bytes: the 17 beyond three whole MiB make sure a short last block is hashed as
        // well.
        const QByteArray content = continuousBytes(3 * 1024 * 1024 + 17);
        const QString path = dir.filePath(QStringLiteral("图样 1.tif"));
        QVERIFY(zoravi::test::writeFile(path, content));
        const File file = prepareFile(path, payloadTaskId, nullptr);
        QCOMPARE(file.sha256, sha(content));
        QCOMPARE(file.size, content.size());
        QCOMPARE(file.name, QStringLiteral("图样 1.tif"));
        QCOMPARE(file.path, path);
        // This time is plain Unix milliseconds, without the offset that PathAttributes::modified
        // carries.
        QCOMPARE(file.modified, QFileInfo(path).lastModified().toMSecsSinceEpoch());
        QVERIFY(file.unchanged());

        const QString empty = dir.filePath(QStringLiteral("empty"));
        QVERIFY(zoravi::test::writeFile(empty, {}));
        // An empty file still gets a digest, that of zero bytes. An empty sha256 therefore means a
        // refusal and cannot be confused with an empty file.
        QCOMPARE(prepareFile(empty, payloadTaskId, nullptr).sha256, sha({}));

        QVERIFY(QFile::link(path, dir.filePath(QStringLiteral("link.tif"))));
        QVERIFY(::mkfifo(QFile::encodeName(dir.filePath(QStringLiteral("fifo"))).constData(), 0600) == 0);
        // The link leads to the good file prepared above, so it is refused for being a link and
        // not for its content.
        const QStringList refused = {dir.filePath(QStringLiteral("link.tif")), dir.filePath(QStringLiteral("fifo")),
                                     dir.path(), dir.filePath(QStringLiteral("missing"))};
        for (const QString& p : refused)
            QVERIFY2(prepareFile(p, payloadTaskId, nullptr).sha256.isEmpty(), qPrintable(p));
        // The engine shows the error: a FIFO is named like a file being written, not "unreadable or changed".
        QCOMPARE(prepareFile(dir.filePath(QStringLiteral("fifo")), payloadTaskId, nullptr).error,
                 QStringLiteral("源文件无法读取、正在写入或路径包含链接"));
        for (const QString& suffix : {fileStreamSuffix, folderSourceSuffix, folder2SourceSuffix}) {
            // These are ordinary files with reserved endings. A receiver picks its writer by the
            // suffix, so a plain file sent under such a name would be read as a stream.
            const QString named = dir.filePath(QStringLiteral("x") + suffix);
            QVERIFY(zoravi::test::writeFile(named, "x"));
            QVERIFY(prepareFile(named, payloadTaskId, nullptr).sha256.isEmpty());
        }
        QVERIFY(prepareFile(path, payloadTaskId.toUpper(), nullptr).sha256.isEmpty());
        // The flag is set before the call, so the outcome does not depend on timing. The nullptr
        // in the other calls means there is nothing to cancel.
        auto cancel = std::make_shared<std::atomic<bool>>(true);
        QVERIFY(prepareFile(path, payloadTaskId, cancel).sha256.isEmpty());

        // Touching after preparation counts as a change.
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadWrite));
        // Five seconds ahead is sure to differ from the recorded time, even on a file system with
        // coarse time stamps. The size stays the same, so the time alone must give the change
        // away.
        QVERIFY(f.setFileTime(QDateTime::currentDateTimeUtc().addSecs(5), QFileDevice::FileModificationTime));
        f.close();
        QVERIFY(!file.unchanged());
    }

    void finishPlacesUnderAFreeName_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QStringList>("present");
        QTest::addColumn<QString>("expected");
        QTest::newRow("free") << "photo.jpg" << QStringList{} << "photo.jpg";
        QTest::newRow("photo") << "photo.jpg" << QStringList{"photo.jpg"} << "photo (1).jpg";
        QTest::newRow("second") << "photo.jpg" << QStringList{"photo.jpg", "photo (1).jpg"} << "photo (2).jpg";
        // The number goes in front of the last dot only, so "archive.tar.gz" becomes "archive.tar
        // (1).gz". By the same rule the whole of ".config" counts as the extension and the number
        // lands before it, while "README" has no dot and gets it at the end.
        QTest::newRow("archive") << "archive.tar.gz" << QStringList{"archive.tar.gz"} << "archive.tar (1).gz";
        QTest::newRow("README") << "README" << QStringList{"README"} << "README (1)";
        QTest::newRow(".config") << ".config" << QStringList{".config"} << " (1).config";
        QTest::newRow("folder in the way") << "a.png" << QStringList{"a.png/"} << "a (1).png";
        QTest::newRow("unsafe name made safe") << "a:b.png" << QStringList{} << "a_b.png";
    }
    void finishPlacesUnderAFreeName()
    {
        QFETCH(QString, name);
        QFETCH(QStringList, present);
        QFETCH(QString, expected);
        QTemporaryDir dir;
        // Everything already present holds "old", which differs from the received bytes, so an
        // overwritten file would show up below. A name ending in a slash becomes a folder.
        QVERIFY(zoravi::test::makeTree(dir.path(), present, "old"));
        const QByteArray content = continuousBytes(1000);
        const Result result = finishFile(received(dir.path(), name, content), dir.path(), nullptr);
        QVERIFY2(result.ok, qPrintable(result.message));
        QCOMPARE(result.result, dir.filePath(expected));
        QFile placed(result.result);
        QVERIFY(placed.open(QIODevice::ReadOnly));
        QCOMPARE(placed.readAll(), content);
        QVERIFY(!QFileInfo::exists(partialPath(dir.path(), payloadTaskId)));
        for (const QString& p : present) {
            // Folders have no content to compare; each file that was in the way must still read
            // "old".
            if (!p.endsWith(QLatin1Char('/'))) {
                QFile old(dir.filePath(p));
                QVERIFY(old.open(QIODevice::ReadOnly));
                QCOMPARE(old.readAll(), QByteArray("old"));
            }
        }
    }

    void aDanglingLinkCountsAsExisting()
    {
        QTemporaryDir dir;
        // The link's target does not exist, and QFileInfo::exists() follows links, so a test
        // through it would call the name free. The name must count as taken, and nothing may be
        // written through the link to elsewhere.jpg.
        QVERIFY(QFile::link(dir.filePath(QStringLiteral("elsewhere.jpg")), dir.filePath(QStringLiteral("photo.jpg"))));
        const Result result = finishFile(received(dir.path(), QStringLiteral("photo.jpg"), "abc"), dir.path(), nullptr);
        QVERIFY(result.ok);
        QCOMPARE(result.result, dir.filePath(QStringLiteral("photo (1).jpg")));
        QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("elsewhere.jpg"))));
    }

    // The steps share one folder and one part path, so each depends on what the last one left
    // there. Refusals differ in what happens to the part: a wrong digest deletes it, while a wrong
    // length or a cancel leaves it.
    void finishFailures()
    {
        QTemporaryDir dir;
        const QString recv = dir.path();
        // An upper-case digest never verifies, and the part goes.
        File file = received(recv, QStringLiteral("a.bin"), "abc");
        file.sha256 = file.sha256.toUpper();
        Result result = finishFile(file, recv, nullptr);
        QVERIFY(!result.ok);
        QCOMPARE(result.message, QStringLiteral("完整性校验失败，请重新传输"));
        QVERIFY(!QFileInfo::exists(partialPath(recv, payloadTaskId)));

        // One byte short or long: not hashed, kept.
        for (const QByteArray& wrong : {QByteArray("ab"), QByteArray("abcd")}) {
            file = received(recv, QStringLiteral("a.bin"), "abc");
            // Replaces the part while the record still says three bytes, so the length is wrong in
            // one direction per round.
            zoravi::test::writeFile(partialPath(recv, payloadTaskId), wrong);
            result = finishFile(file, recv, nullptr);
            QCOMPARE(result.message, QStringLiteral("文件尚未完整接收"));
            QVERIFY(QFileInfo::exists(partialPath(recv, payloadTaskId)));
        }
        // The loop left a four-byte part. It is written anew so that the cancel flag is the only
        // reason to stop.
        file = received(recv, QStringLiteral("a.bin"), "abc");
        result = finishFile(file, recv, std::make_shared<std::atomic<bool>>(true));
        QCOMPARE(result.message, QStringLiteral("已取消"));
        QVERIFY(QFileInfo::exists(partialPath(recv, payloadTaskId)));
        // A missing part gives the same message as one of the wrong length.
        QVERIFY(QFile::remove(partialPath(recv, payloadTaskId)));
        result = finishFile(file, recv, nullptr);
        QCOMPARE(result.message, QStringLiteral("文件尚未完整接收"));

        // A ".zoravi-partial" that is a link is never used.
        QTemporaryDir other;
        QVERIFY(zoravi::test::writeFile(other.filePath(payloadTaskId + QStringLiteral(".part")), "abc"));
        // The real folder must go first, or the link could not take its name. The part behind the
        // link has the right length and digest, so only the link can make finishFile fail.
        QVERIFY(QDir(recv + QStringLiteral("/.zoravi-partial")).removeRecursively());
        QVERIFY(QFile::link(other.path(), recv + QStringLiteral("/.zoravi-partial")));
        result = finishFile(file, recv, nullptr);
        QVERIFY(!result.ok);
        QVERIFY(QFileInfo::exists(other.filePath(payloadTaskId + QStringLiteral(".part"))));
    }

    void tooManyNamesTaken()
    {
        QTemporaryDir dir;
        QStringList taken{"r.txt"};
        // Together with "r.txt" this takes 10,000 names. "r (10000).txt" is still free, but
        // numbering stops at 9999, and the received part is kept when no name is found.
        for (int n = 1; n <= 9999; ++n)
            taken << QStringLiteral("r (%1).txt").arg(n);
        QVERIFY(zoravi::test::makeTree(dir.path(), taken));
        const Result result = finishFile(received(dir.path(), QStringLiteral("r.txt"), "abc"), dir.path(), nullptr);
        QCOMPARE(result.message, QStringLiteral("接收目录同名文件过多"));
        QVERIFY(QFileInfo::exists(partialPath(dir.path(), payloadTaskId)));
    }
};

ZORAVI_TEST_GUILESS_MAIN(TestPlainPayload)
#include "tst_plain_payload.moc"
