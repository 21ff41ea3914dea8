/*
 * Reads a folder's stream back through folder2::Reader and checks that the bytes do not depend on
 * the start or the piece size, and that a source changed since the build ends in an error. init
 * makes the tree, gives it old times and then builds the index, in that order, because the reader
 * compares the tree with the times found by the build. Tests may damage the tree or the caches, as
 * both are made anew for the next one. A mismatch shows either as a reader that is not open or as
 * -1 from a read.
 */
#include "folder2_fixture.h"
#include "stream_fixture.h"
#include "support/temp_env.h"
#include "support/test_main.h"

#include "platform/running_sha256.h"
#include "transfer/payload/folder2_index.h"
#include "transfer/payload/folder2_reader.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <memory>
#include <utime.h>

using namespace zoravi;

namespace {

void touch(const QString& path, time_t when)
{
    struct utimbuf times {};
    times.actime = times.modtime = when;
    ::utime(QFile::encodeName(path).constData(), &times);
}

// Stream position of the record of the file with this path.
qint64 recordPosition(const QByteArray& stream, const QString& path)
{
    // Keys are written in sorted order, so a file's JSON starts with "d" and "p", and the 4 bytes
    // before it belong to the record as well. A path that is not found gives -1 - 4 = -5, so only
    // a positive result can be used.
    return stream.indexOf(QByteArray("{\"d\":false,\"p\":\"") + path.toUtf8() + "\"") - 4;
}

}  // namespace

class Folder2ReaderTest : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        m_settings = std::make_unique<test::ScopedEnv>(
            "ZORAVI_TRANSFER_SETTINGS", m_dir->filePath(QStringLiteral("settings/transfer.ini")).toUtf8());
        m_folder = m_dir->filePath(QStringLiteral("图案库"));
        test::makeSampleTree(m_folder);
        // Old times everywhere, so that any change made by a test moves them.
        QDirIterator it(m_folder, QDir::AllEntries | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (it.hasNext())
            touch(it.next(), 1500000000);
        // The iterator does not return the folder it started from, so that one is set separately.
        touch(m_folder, 1500000000);
        m_file = test::buildFolder(m_folder);
        QVERIFY2(m_file.error.isEmpty(), qPrintable(m_file.error));
    }

    void cleanup()
    {
        m_settings.reset();
        m_dir.reset();
    }

    void anyStartAndPieceGiveTheSameBytes()
    {
        const QByteArray whole = test::readFolderStream(m_file);
        QCOMPARE(qint64(whole.size()), m_file.size);
        for (const qint64 piece : {1LL, 7LL, 4096LL, 1048576LL}) {
            if (piece == 1)
                QCOMPARE(test::readFolderStream(m_file, 0, piece).size(), whole.size());
            else
                QCOMPARE(test::readFolderStream(m_file, 0, piece), whole);
        }
        // Resuming in the middle of the large file re-reads its start, so its digest covers all of it.
        const qint64 large = recordPosition(whole, QStringLiteral("花型/牡丹 large.tif"));
        QVERIFY(large > 0);
        // The starts lie just behind the beginning of the record, far inside the content, 33 bytes
        // before the end of the stream and on its last byte.
        for (const qint64 from : {large + 100, large + 600000, qint64(whole.size()) - 33, qint64(whole.size()) - 1})
            QCOMPARE(test::readFolderStream(m_file, from, 65536), whole.mid(from));
        const QByteArray content = test::readBytes(m_folder + QStringLiteral("/花型/牡丹 large.tif"));
        // The digest follows the content directly, with nothing in between, so the two can be
        // looked for as one piece.
        QVERIFY(whole.contains(content + platform::RunningSha256::hash(content)));
    }

    // The first read has to find its position in the index; reading on from there needs no further
    // search. After a seek the next read searches once more, so the count goes from 1 to 2.
    void sequentialReadsSearchOnlyAfterASeek()
    {
        transfer::folder2::Reader reader(m_file, test::newCancelFlag());
        QVERIFY(reader.isOpen());
        QByteArray buffer(4096, Qt::Uninitialized);
        while (reader.read(buffer.data(), buffer.size()) > 0) {
        }
        // The loop also ends on an error, so the position is what tells a complete read from a
        // broken one.
        QCOMPARE(reader.pos(), m_file.size);
        QCOMPARE(reader.searches(), 1);
        QVERIFY(reader.seek(m_file.size / 3));
        QVERIFY(reader.read(buffer.data(), 10) == 10);
        QCOMPARE(reader.searches(), 2);

        // A seek to the end reads nothing but still checks the folders; a seek past it is refused.
        QVERIFY(reader.seek(m_file.size));
        QCOMPARE(reader.read(buffer.data(), 10), 0);
        QVERIFY(!reader.seek(m_file.size + 1));
        QVERIFY(!reader.seek(-1));
    }

    void emptyFolderIsThePrefixOnly()
    {
        const QString empty = m_dir->filePath(QStringLiteral("空"));
        QVERIFY(QDir().mkpath(empty));
        const transfer::File file = test::buildFolder(empty, QStringLiteral("1123456789abcdef0123456789abcdef"));
        const QByteArray stream = test::readFolderStream(file);
        QCOMPARE(qint64(stream.size()), file.size);
        // The stored length covers the whole rest after the 12 bytes of mark and length, so no
        // record follows.
        QCOMPARE(qFromBigEndian<quint32>(stream.constData() + 8), quint32(stream.size() - 12));
    }

    void changesOfTheSourceAreRefused_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("expected");
        QTest::newRow("file time moved while it streams")
            << "retime" << QStringLiteral("源文件属性已改变：花型/牡丹 large.tif");
        QTest::newRow("file deleted after the build")
            << "delete" << QStringLiteral("源文件无法读取或已改变：花型/春季/小样.psd");
        QTest::newRow("file added to a subfolder")
            << "add" << QStringLiteral("源目录已改变：samples（修改时间 %1 → %2）");
        QTest::newRow("folder itself changed")
            << "root" << QStringLiteral("源文件夹已改变（修改时间 %1 → %2）");
    }

    // For three of the changes the reader is made beforehand, so it opens and the difference has
    // to be found while reading. A change of the folder itself is caught at opening, so "root"
    // makes a second reader and returns early.
    void changesOfTheSourceAreRefused()
    {
        QFETCH(QString, change);
        QFETCH(QString, expected);
        // The messages give a folder's time in milliseconds plus this offset: 1500000000 seconds
        // appear as 1500000000000 + 11644473600000 = 13144473600000.
        const qint64 epochMs = 11644473600000LL;
        transfer::folder2::Reader reader(m_file, test::newCancelFlag());
        if (change == "delete") {
            QVERIFY(QFile::remove(m_folder + QStringLiteral("/花型/春季/小样.psd")));
            // Removing a file also moves the time of its folder. Setting that back leaves the
            // missing file as the only difference, so the error names the file and not the folder.
            touch(m_folder + QStringLiteral("/花型/春季"), 1500000000);
        } else if (change == "add") {
            QVERIFY(test::writeBytes(m_folder + QStringLiteral("/samples/new.jch"), "x"));
            // Adding the file has already moved the time; a fixed value makes the message
            // predictable.
            touch(m_folder + QStringLiteral("/samples"), 1600000000);
            expected = expected.arg(1500000000000LL + epochMs).arg(1600000000000LL + epochMs);
        } else if (change == "root") {
            touch(m_folder, 1600000000);
            transfer::folder2::Reader changed(m_file, test::newCancelFlag());
            QVERIFY(!changed.isOpen());
            QCOMPARE(changed.errorString(), expected.arg(1500000000000LL + epochMs).arg(1600000000000LL + epochMs));
            return;
        }
        QVERIFY(reader.isOpen());
        // Only "retime" uses this position, and its source is still unchanged at this point.
        const qint64 large = recordPosition(test::readFolderStream(m_file), QStringLiteral("花型/牡丹 large.tif"));
        QByteArray buffer(65536, Qt::Uninitialized);
        qint64 count = 0;
        bool retimed = false;
        while ((count = reader.read(buffer.data(), buffer.size())) > 0) {
            // Halfway through the large file, another program saves it again with the same bytes.
            if (change == "retime" && !retimed && reader.pos() > large + 1000) {
                // Size and content stay the same, so the new time alone must be enough to stop the
                // stream.
                touch(m_folder + QStringLiteral("/花型/牡丹 large.tif"), 1600000000);
                retimed = true;
            }
        }
        // A 0 would mean that the changed source had passed as a complete stream.
        QCOMPARE(count, -1);
        QCOMPARE(reader.errorString(), expected);
    }

    void cacheThatDoesNotMatchKeepsTheDeviceClosed()
    {
        // A copy is altered, so m_file still matches the caches and the last case fails because of
        // the cut index alone.
        transfer::File other = m_file;
        other.sha256 = QString(64, QLatin1Char('0'));
        QVERIFY(!transfer::folder2::Reader(other, test::newCancelFlag()).isOpen());
        other = m_file;
        other.size += 1;
        QVERIFY(!transfer::folder2::Reader(other, test::newCancelFlag()).isOpen());

        // A cut index file is not the one the build wrote.
        QFile index(m_file.manifest.chopped(5) + QStringLiteral(".index"));
        QVERIFY(index.open(QIODevice::ReadWrite) && index.resize(index.size() - 1));
        index.close();
        transfer::folder2::Reader reader(m_file, test::newCancelFlag());
        QVERIFY(!reader.isOpen());
        // The reader gives no reason of its own in this case, and QIODevice answers with its
        // generic text when none was set.
        QVERIFY(reader.errorString().isEmpty() || reader.errorString() == QStringLiteral("Unknown error"));
    }

    void cancelStopsTheRead()
    {
        auto cancel = test::newCancelFlag();
        transfer::folder2::Reader reader(m_file, cancel);
        QByteArray buffer(1000, Qt::Uninitialized);
        QCOMPARE(reader.read(buffer.data(), buffer.size()), 1000);
        // The flag is shared with the reader, so setting it after a successful read makes the next
        // one fail although plenty of the stream is left.
        cancel->store(true);
        QCOMPARE(reader.read(buffer.data(), buffer.size()), -1);
    }

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<test::ScopedEnv> m_settings;
    QString m_folder;
    transfer::File m_file;
};

ZORAVI_TEST_GUILESS_MAIN(Folder2ReaderTest)
#include "tst_folder2_reader.moc"
