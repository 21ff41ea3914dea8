// The service's own reading of a cloud job's image header: TIFFs are opened under the program's memory limits, so
// that tags naming huge or shared data cannot make the service hold more than a bounded amount.
#include "service/jobs/cloud_input_check.h"
#include "support/peak_memory.h"
#include "support/test_main.h"
#include "support/tiff_writer.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <tiffio.h>

using namespace zoravi::service;

namespace {

constexpr qint64 MiB = 1024 * 1024;

// An 8 x 8 grey, uncompressed little-endian TIFF whose first directory also holds `tags` private UNDEFINED tags
// of `tagBytes` each, all naming one block of that size at the end of the file (left a hole: it reads as zeros).
QString writeTaggedTiff(const QString& path, int tags, qint64 tagBytes)
{
    struct Entry {
        quint16 tag;
        quint16 type;
        quint32 count;
        quint32 value;
    };
    const quint32 entryCount = 9 + quint32(tags);
    const quint32 pixels = 8 + 2 + entryCount * 12 + 4;
    const quint32 block = pixels + 64;
    QList<Entry> entries { { 256, TIFF_SHORT, 1, 8 },     { 257, TIFF_SHORT, 1, 8 }, { 258, TIFF_SHORT, 1, 8 },
                           { 259, TIFF_SHORT, 1, 1 },     { 262, TIFF_SHORT, 1, 1 }, { 273, TIFF_LONG, 1, pixels },
                           { 277, TIFF_SHORT, 1, 1 },     { 278, TIFF_SHORT, 1, 8 }, { 279, TIFF_LONG, 1, 64 } };
    for (int i = 0; i < tags; ++i)
        entries.append({ quint16(65000 + i), TIFF_UNDEFINED, quint32(tagBytes), block });  // private tags
    QByteArray bytes("II*\0\x08\0\0\0", 8);
    const auto put = [&bytes](quint64 value, int size) {
        for (int i = 0; i < size; ++i)
            bytes.append(char((value >> (8 * i)) & 0xff));
    };
    put(entryCount, 2);
    for (const Entry& entry : entries) {
        put(entry.tag, 2);
        put(entry.type, 2);
        put(entry.count, 4);
        put(entry.value, 4);
    }
    put(0, 4);
    for (int i = 0; i < 64; ++i)
        bytes.append(char(i * 4));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()
        || (tags > 0 && !file.resize(block + tagBytes)))
        return QStringLiteral("cannot write %1").arg(path);
    return {};
}

}  // namespace

class TestCloudInputCheck : public QObject {
    Q_OBJECT

private slots:
    // First, while the process's peak is still low: one tag of 300 MiB is left unread by libtiff, not held.
    void oneHugeTagIsNotRead()
    {
        const QString path = m_dir.filePath("huge-tag.tif");
        const QString written = writeTaggedTiff(path, 1, 300 * MiB);
        QVERIFY2(written.isEmpty(), qPrintable(written));
        const long before = zoravi::test::peakRssMb();
        const CloudInputCheck check = checkCloudInput(path, "TIFF");
        QVERIFY(zoravi::test::peakRssMb() - before < 64);
        QCOMPARE(check.refusal, QString());
        QCOMPARE(check.declaredSize, QSize(8, 8));
    }

    void tiffHeaders_data()
    {
        QTest::addColumn<int>("tags");
        QTest::addColumn<qint64>("tagBytes");
        QTest::addColumn<bool>("refused");
        QTest::newRow("no extra tags") << 0 << qint64(0) << false;
        QTest::newRow("four tags of 15 MiB") << 4 << 15 * MiB << false;
        // Each within one allocation, together over the limit: the same bytes would be held five times.
        QTest::newRow("five tags of 15 MiB") << 5 << 15 * MiB << true;
        QTest::newRow("100 tags of 1 MiB") << 100 << MiB << true;
    }

    void tiffHeaders()
    {
        QFETCH(int, tags);
        QFETCH(qint64, tagBytes);
        QFETCH(bool, refused);
        const QString path = m_dir.filePath("tagged.tif");
        const QString written = writeTaggedTiff(path, tags, tagBytes);
        QVERIFY2(written.isEmpty(), qPrintable(written));
        const CloudInputCheck check = checkCloudInput(path, "TIFF");
        QCOMPARE(!check.refusal.isEmpty(), refused);
        QCOMPARE(check.declaredSize, refused ? QSize(-1, -1) : QSize(8, 8));
    }

    // Files libtiff writes, with their strips in one or many pieces, are read as before.
    void writtenTiffs_data()
    {
        QTest::addColumn<int>("rowsPerStrip");
        QTest::addColumn<int>("compression");
        QTest::newRow("one-row strips") << 1 << COMPRESSION_NONE;
        QTest::newRow("128-row LZW strips") << 128 << COMPRESSION_LZW;
    }

    void writtenTiffs()
    {
        QFETCH(int, rowsPerStrip);
        QFETCH(int, compression);
        zoravi::test::TiffFixture fixture;
        fixture.width = 300;
        fixture.height = 200;
        fixture.rowsPerStrip = rowsPerStrip;
        fixture.compression = compression;
        fixture.iccProfile = zoravi::test::ghostscriptProfile("srgb.icc");
        const QString path = m_dir.filePath("written.tif");
        const QString written = zoravi::test::writeTiff(path, fixture);
        QVERIFY2(written.isEmpty(), qPrintable(written));
        const CloudInputCheck check = checkCloudInput(path, "TIFF");
        QCOMPARE(check.refusal, QString());
        QCOMPARE(check.declaredSize, QSize(300, 200));
        // Cut off before its first directory (libtiff writes it after the strips): no header left to read.
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite) && file.resize(12));
        file.close();
        QVERIFY(!checkCloudInput(path, "TIFF").refusal.isEmpty());
    }

private:
    QTemporaryDir m_dir;
};

ZORAVI_TEST_GUILESS_MAIN(TestCloudInputCheck)
#include "tst_cloud_input_check.moc"
