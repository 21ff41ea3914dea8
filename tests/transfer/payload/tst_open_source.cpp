// The sender's byte source of every payload kind, as the chunk streaming and the object-store upload rely on it:
// the size is the File's, any offset from 0 to the size can be sought and read back, and a changed source, a cancel
// or a source that cannot open shows as a failure.
#include "transfer/payload/payload_source.h"

#include "byte_sizes.h"
#include "folder1_fixture.h"
#include "stream_fixture.h"
#include "transfer/payload/plain_payload.h"
#include "transfer/payload/stream_payload.h"
#include "support/test_main.h"

#include <QDir>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using namespace zoravi::transfer;
using namespace zoravi::test;

namespace {

constexpr qint64 userId = 7;

// Reads the device to its end in 1 MiB pieces; false on a failed read.
bool readToEnd(QIODevice& device, QByteArray& out)
{
    out.clear();
    QByteArray buffer(MiB, Qt::Uninitialized);
    for (;;) {
        const qint64 count = device.read(buffer.data(), MiB);
        if (count < 0)
            return false;
        if (count == 0)
            return true;
        out.append(buffer.constData(), count);
    }
}

// The whole payload comes out of a freshly opened source.
bool deliversWhole(const File& file)
{
    const std::unique_ptr<QIODevice> device = openSource(file, newCancelFlag());
    QByteArray bytes;
    return device && readToEnd(*device, bytes) && bytes.size() == file.size;
}

}  // namespace

class TestOpenSource : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;

    QString tree(const QString& name)
    {
        const QString root = m_dir.filePath(name);
        return makeFolder1Tree(root, 20) ? root : QString();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        qputenv("ZORAVI_TRANSFER_SETTINGS", m_dir.filePath(QStringLiteral("settings/transfer.ini")).toUtf8());
    }

    void everyKind_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("plain file") << QStringLiteral("plain");
        QTest::newRow("single-file stream") << QStringLiteral("stream");
        QTest::newRow("folder, second version") << QStringLiteral("folder2");
        QTest::newRow("folder, first version") << QStringLiteral("folder1");
    }

    void everyKind()
    {
        QFETCH(QString, kind);
        const QString id = QStringLiteral("%1").arg(qHash(kind), 32, 16, QLatin1Char('a')).right(32);
        QVERIFY(isValidId(id));
        const QString sourceFile = m_dir.filePath(kind + QStringLiteral(" 样.tif"));
        QVERIFY(writeBytes(sourceFile, continuousTone(2 * MiB + 12345, 11)));
        const QString folder = (kind.startsWith(QStringLiteral("folder"))) ? tree(kind + QStringLiteral(" 花型")) : QString();

        File file;
        if (kind == QStringLiteral("plain"))
            file = prepareFile(sourceFile, id, newCancelFlag());
        else if (kind == QStringLiteral("stream"))
            file = prepareStream(sourceFile, id, newCancelFlag());
        else if (kind == QStringLiteral("folder2"))
            file = prepareFolder(folder, id, userId, newCancelFlag(), {});
        else
            file = folder1Source(folder, m_dir.filePath(kind + QStringLiteral(".json")), id);
        QVERIFY2(file.error.isEmpty() && file.size > MiB, qPrintable(file.error));
        QCOMPARE(isFolder(file), !folder.isEmpty());

        std::unique_ptr<QIODevice> device = openSource(file, newCancelFlag());
        QVERIFY(device);
        QVERIFY(device->isOpen() && device->isReadable());
        QCOMPARE(device->size(), file.size);
        QCOMPARE(device->pos(), 0);
        QByteArray whole;
        QVERIFY(readToEnd(*device, whole));
        QCOMPARE(whole.size(), file.size);

        // Any offset, including resume offsets on the 1 MiB grid and the very end; n bytes unless the end comes.
        for (const qint64 offset : {qint64(0), qint64(1), MiB, file.size / 2, file.size - 1, file.size}) {
            QVERIFY(device->seek(offset));
            const QByteArray piece = device->read(MiB + 3);
            QCOMPARE(piece.size(), qMin(MiB + 3, file.size - offset));
            QVERIFY(piece == whole.mid(offset, MiB + 3));
        }

        // A cancel fails the next read of every kind that streams through our own reader.
        if (kind != QStringLiteral("plain")) {
            const CancelFlag flag = newCancelFlag();
            const std::unique_ptr<QIODevice> cancelled = openSource(file, flag);
            QVERIFY(cancelled);
            flag->store(true);
            char byte;
            QCOMPARE(cancelled->read(&byte, 1), qint64(-1));
        }

        // The source changes: a file of it gets other content and another length.
        QVERIFY(writeBytes(folder.isEmpty() ? sourceFile : folder + QStringLiteral("/花型 A/色卡.tif"),
                           continuousTone(MiB, 12)));
        QVERIFY(!deliversWhole(file));
    }

    void failuresGiveNoDevice()
    {
        File plain;
        plain.name = QStringLiteral("a.tif");
        plain.path = m_dir.filePath(QStringLiteral("missing.tif"));
        QVERIFY(!openSource(plain, newCancelFlag()));
        plain.path.clear();
        QVERIFY(!openSource(plain, newCancelFlag()));

        File stream = plain;
        stream.name = QStringLiteral("a.tif") + fileStreamSuffix;
        QVERIFY(!openSource(stream, newCancelFlag()));

        File folder1 = plain;
        folder1.name = QStringLiteral("a") + folderSourceSuffix;
        QVERIFY(!openSource(folder1, newCancelFlag()));

        // Only the second folder version says why, in the log.
        File folder2 = plain;
        folder2.id = QString(32, QLatin1Char('b'));
        folder2.name = QStringLiteral("a") + folder2SourceSuffix;
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Folder source open: .+")));
        QVERIFY(!openSource(folder2, newCancelFlag()));
    }

    // The plain source is opened as the file that was prepared, through its held folder, never by its path again:
    // whatever took its place is refused, and a FIFO does not block the open.
    void plainSourceIsTheFilePrepared_data()
    {
        QTest::addColumn<QString>("replacement");
        QTest::addColumn<bool>("opens");
        QTest::newRow("intact") << QStringLiteral("none") << true;
        QTest::newRow("replaced by a link to a copy") << QStringLiteral("link") << false;
        QTest::newRow("replaced by a FIFO") << QStringLiteral("fifo") << false;
    }

    void plainSourceIsTheFilePrepared()
    {
        QFETCH(QString, replacement);
        QFETCH(bool, opens);
        const QString folder = m_dir.filePath(QStringLiteral("plain ") + replacement);
        QVERIFY(QDir().mkpath(folder));
        const QString path = folder + QStringLiteral("/花型.tif");
        const QByteArray content = continuousTone(MiB + 17, 21);
        QVERIFY(writeBytes(path, content));
        const File file = prepareFile(path, QString(32, QLatin1Char('c')), newCancelFlag());
        QVERIFY(!file.sha256.isEmpty());
        if (replacement == QStringLiteral("link")) {
            QVERIFY(writeBytes(folder + QStringLiteral("/copy.tif"), content));
            QVERIFY(QFile::remove(path) && QFile::link(folder + QStringLiteral("/copy.tif"), path));
        } else if (replacement == QStringLiteral("fifo")) {
            QVERIFY(QFile::remove(path));
            QVERIFY(::mkfifo(QFile::encodeName(path).constData(), 0600) == 0);
        }
        QCOMPARE(deliversWhole(file), opens);
    }

    void prepareFolderIsTheSecondVersion()
    {
        const QString folder = tree(QStringLiteral("prepared"));
        QVERIFY(!folder.isEmpty());
        const File file = prepareFolder(folder, QString(32, QLatin1Char('c')), userId, newCancelFlag(), {});
        QVERIFY2(file.error.isEmpty(), qPrintable(file.error));
        QVERIFY(file.name.endsWith(folder2SourceSuffix));
        QCOMPARE(file.path, QDir::cleanPath(folder));
        QVERIFY(file.unchanged());
        QVERIFY(deliversWhole(file));

        // A failed preparation is handed on as it is: the File carries only the build's text.
        const File missing = prepareFolder(m_dir.filePath(QStringLiteral("nowhere")), QString(32, QLatin1Char('d')),
                                           userId, newCancelFlag(), {});
        QVERIFY(!missing.error.isEmpty());
        QVERIFY(missing.name.isEmpty() || !openSource(missing, newCancelFlag()));
    }
};

ZORAVI_TEST_GUILESS_MAIN(TestOpenSource)
#include "tst_open_source.moc"
