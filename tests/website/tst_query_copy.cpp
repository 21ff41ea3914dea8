// Query copies made from real files and pasted data: what is uploaded byte for byte and what is re-encoded, the
// stored orientation, the size and suffix rules with their texts, and large pictures decoded at the reduced size.
#include "website/query_copy.h"

#include "support/continuous_tone.h"
#include "support/hostile_images.h"
#include "support/jpeg_writer.h"
#include "support/peak_memory.h"
#include "support/png_writer.h"
#include "support/image_bytes.h"
#include "support/test_main.h"
#include "support/tiff_writer.h"


#include <QFile>
#include <QImageReader>
#include <QTemporaryDir>
#include <QTest>

using namespace zoravi::website;
using namespace zoravi::test;

namespace {

// The exact text is part of the contract. It is also the expected answer for a missing file, an
// empty file and a folder, so it covers sizes at both ends of the allowed range.
const QString TooLargeText = QStringLiteral("请选择不超过24MB的查询图片");
const QString SuffixText = QStringLiteral("支持 JPG、PNG、WebP、TIFF 或 BMP 图片");
const QString UnreadableText = QStringLiteral("无法读取查询图片，请换一张图片重试");

// The returned filler outlives this call, so the seed is captured by value. A row arrives as a
// byte count at 3 bytes per pixel: 3072 bytes make a width of 1024.
JpegRowFiller tone(quint32 seed = 1)
{
    return [seed](int y, uint8_t* row, qsizetype size) { fillContinuousTone(y, row, int(size / 3), 3, seed); };
}

// A file that cannot be opened reads as empty instead of failing here; the comparison with the
// uploaded bytes is what reports it.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A 4 x 3 GIF: Qt reads GIF but does not write it.
const QByteArray Gif = QByteArray::fromHex("47494638396104000300f10000ff00000000ff80008000000021f90400000000002c0000000004000300000205842129c151003b");

// Filled through scanLine() row by row because QImage pads each RGB888 row to a multiple of 4
// bytes: 30 pixels need 90 bytes but take 92, so the pixels cannot be written as one run.
QImage toneImage(QSize size)
{
    QImage image(size, QImage::Format_RGB888);
    for (int y = 0; y < size.height(); ++y)
        fillContinuousTone(y, image.scanLine(y), size.width(), 3, 5);
    return image;
}

}  // namespace

// Each private slot is a test, and a slot ending in _data supplies the rows its namesake reads
// with QFETCH. The tests share one temporary folder, so a new file name must not clash with
// another test's; "none.jpg" in particular must stay unwritten.
class TestQueryCopy : public QObject {
    Q_OBJECT

private slots:
    void files_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QSize>("stored");
        // EXIF orientations run from 1 to 8. Rows with 0 expect the stored width and height to
        // come back unturned.
        QTest::addColumn<int>("orientation");
        QTest::addColumn<bool>("asStored");  // the file's own bytes are uploaded
        QTest::addColumn<QString>("mimeType");
        QTest::addColumn<QSize>("shown");
        QTest::newRow("jpeg at the bound") << "a.jpg" << QSize(1024, 768) << 0 << true << "image/jpeg" << QSize(1024, 768);
        // One pixel over the 1024 bound is enough to force a re-encode. The short side is cut
        // down, not rounded up: 768 * 1024 / 1025 = 767.25 gives 767.
        QTest::newRow("jpeg one over") << "b.jpg" << QSize(1025, 768) << 0 << false << "image/png" << QSize(1024, 767);
        QTest::newRow("upper-case suffix") << "c.JPG" << QSize(300, 200) << 0 << true << "image/jpeg" << QSize(300, 200);
        QTest::newRow("jpeg suffix") << "d.jpeg" << QSize(300, 200) << 0 << true << "image/jpeg" << QSize(300, 200);
        // The stored orientation turns what is shown; a small file still goes as it is, its orientation inside.
        QTest::newRow("small, turned") << "e.jpg" << QSize(600, 400) << 6 << true << "image/jpeg" << QSize(400, 600);
        // The bound applies to the longer side and the expected size is the upright one: 1500 x
        // 1000 turns into 1000 x 1500, then 1000 * 1024 / 1500 = 682.67 is cut to 682.
        QTest::newRow("large, turned") << "f.jpg" << QSize(1500, 1000) << 6 << false << "image/png" << QSize(682, 1024);
        // Orientation 2 only mirrors, so width and height keep their places and both sides are
        // halved.
        QTest::newRow("large, mirrored") << "g.jpg" << QSize(2048, 1024) << 2 << false << "image/png" << QSize(1024, 512);
    }

    void files()
    {
        QFETCH(QString, name);
        QFETCH(QSize, stored);
        QFETCH(int, orientation);
        QFETCH(bool, asStored);
        QFETCH(QString, mimeType);
        QFETCH(QSize, shown);
        const QString path = m_dir.filePath(name);
        JpegFixture fixture;
        // The fixture takes the size before turning; "shown" is compared only with the result.
        fixture.width = stored.width();
        fixture.height = stored.height();
        fixture.exifOrientation = orientation;
        // The writer returns an error text, empty on success. Comparing it, rather than a flag,
        // puts the reason into the test log.
        QCOMPARE(writeJpeg(path, fixture, tone()), QString());

        const QueryCopy copy = prepareQueryCopy(path, {}, {});
        QCOMPARE(copy.error, QString());
        QCOMPARE(copy.mimeType, mimeType);
        // The picture is upright even when the bytes are left alone: e.jpg uploads its stored 600
        // x 400 file, while the image beside it measures 400 x 600.
        QCOMPARE(copy.image.size(), shown);
        if (asStored) {
            QCOMPARE(copy.bytes, readAll(path));
        } else {
            // Naming the format makes the decode fail on anything but PNG, and a failed decode has
            // an empty size, so this line checks the encoding and the dimensions together.
            QCOMPARE(QImage::fromData(copy.bytes, "PNG").size(), shown);
        }
    }

    void turnedPicturesShowUpright()
    {
        // A picture whose left half is dark, stored turned a quarter: upright, the dark half is at the top.
        QImage upright(900, 1400, QImage::Format_RGB888);
        // The white fill supplies the lower half; the loop below overwrites only rows 0 to 699 of
        // 1400.
        upright.fill(Qt::white);
        for (int y = 0; y < 700; ++y)
            std::fill(upright.scanLine(y), upright.scanLine(y) + 900 * 3, uchar(20));
        // Orientation 6: the stored rows are the picture turned a quarter counter-clockwise.
        const QImage stored = upright.transformed(QTransform().rotate(-90));
        JpegFixture fixture;
        fixture.width = stored.width();
        fixture.height = stored.height();
        fixture.exifOrientation = 6;
        const QString path = m_dir.filePath("turned.jpg");
        // The writer's rows are filled by copying raw bytes, so the layout has to be 3 bytes per
        // pixel whatever format transformed() returned.
        const QImage rgb = stored.convertToFormat(QImage::Format_RGB888);
        QCOMPARE(writeJpeg(path, fixture, [&rgb](int y, uint8_t* row, qsizetype size) {
                     std::memcpy(row, rgb.constScanLine(y), size_t(size));
                 }),
                 QString());
        const QueryCopy copy = prepareQueryCopy(path, {}, {});
        // 900 * 1024 / 1400 = 658.3, cut to 658. A turn in the wrong direction would give the same
        // size, which is why pixels are checked as well.
        QCOMPARE(copy.image.size(), QSize(658, 1024));
        // Column 329 is the middle, and the halves meet at row 512, so rows 100 and 900 lie well
        // inside the dark and the white part. The limits 60 and 200 leave room for JPEG loss
        // around the written 20 and 255.
        QVERIFY(qGray(copy.image.pixel(329, 100)) < 60);
        QVERIFY(qGray(copy.image.pixel(329, 900)) > 200);
    }

    void tiffs()
    {
        TiffFixture fixture;
        fixture.width = 800;
        fixture.height = 600;
        const QString path = m_dir.filePath("small.tif");
        QCOMPARE(writeTiff(path, fixture), QString());
        // Within the bound, a TIFF is uploaded unchanged under its own type, just like a small
        // JPEG.
        QueryCopy copy = prepareQueryCopy(path, {}, {});
        QCOMPARE(copy.error, QString());
        QCOMPARE(copy.mimeType, QStringLiteral("image/tiff"));
        QCOMPARE(copy.bytes, readAll(path));
        QCOMPARE(copy.image.size(), QSize(800, 600));

        // The same fixture is reused with a larger size and 256 x 256 tiles, so the second half
        // covers the tiled layout, the longer suffix and the reduction: 2000 x 1000 becomes 1024 x
        // 512.
        fixture.width = 2000;
        fixture.height = 1000;
        fixture.tileSize = QSize(256, 256);
        const QString large = m_dir.filePath("large.tiff");
        QCOMPARE(writeTiff(large, fixture), QString());
        copy = prepareQueryCopy(large, {}, {});
        QCOMPARE(copy.error, QString());
        QCOMPARE(copy.mimeType, QStringLiteral("image/png"));
        QCOMPARE(copy.image.size(), QSize(1024, 512));
    }

    void refusedFiles_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("error");
        // A null array means that no file is written at all. The next row uses QByteArray(""),
        // which is empty but not null, so there a file of zero bytes exists.
        QTest::newRow("missing") << "none.jpg" << QByteArray() << TooLargeText;
        QTest::newRow("empty") << "empty.jpg" << QByteArray("") << TooLargeText;
        // The content is no picture either, yet the size text is expected: the size has to be
        // judged before anything is decoded.
        QTest::newRow("one byte over 24 MiB") << "big.png" << QByteArray(MaxQueryBytes + 1, 'x') << TooLargeText;
        QTest::newRow("gif") << "anim.gif" << Gif << SuffixText;
        // A perfectly good PNG is refused here, because for files the name decides and not the
        // content.
        QTest::newRow("no suffix") << "picture" << zoravi::test::encodedImage(toneImage({ 40, 30 }), "PNG") << SuffixText;
        QTest::newRow("png suffix, text inside") << "note.png" << QByteArray("just some words") << UnreadableText;
        // The first 200 bytes still carry the JPEG start marker, so the file looks like a picture
        // until its data runs out.
        QTest::newRow("cut short") << "cut.jpg" << zoravi::test::encodedImage(toneImage({ 400, 300 }), "JPEG").left(200) << UnreadableText;
    }

    void refusedFiles()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, content);
        QFETCH(QString, error);
        const QString path = m_dir.filePath(name);
        // isNull(), not isEmpty(), keeps the "missing" and "empty" rows apart. The QFile is closed
        // at the end of this block, so its buffered bytes are on disk before the copy is prepared.
        if (!content.isNull()) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(content);
        }
        const QueryCopy copy = prepareQueryCopy(path, {}, {});
        QCOMPARE(copy.error, error);
        QVERIFY(copy.bytes.isEmpty());
    }

    // Files that declare far more than their bytes hold are never decoded in full: a progressive JPEG claiming
    // 16,000 x 10,000 (a scaled read pays for all of it) and a TIFF of a few hundred bytes declaring strips of
    // 500 MB, under its own suffix and under another one (the reader goes by content).
    void implausibleFilesAreNotDecoded()
    {
        const QByteArray samples = hostileImageBytes(QStringLiteral("samples.tif"));
        const QList<std::pair<QString, QByteArray>> cases {
            { QStringLiteral("claiming.jpg"), progressiveJpegClaiming(16000, 10000) },
            { QStringLiteral("samples.tif"), samples },
            { QStringLiteral("samples.png"), samples },
        };
        for (const auto& [name, content] : cases) {
            // Guards the setup: with empty content the copy would report the size text and the
            // test would fail for a misleading reason.
            QVERIFY(!content.isEmpty());
            const QString path = m_dir.filePath(name);
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(content);
            // The QFile lives until the end of the loop pass, so it is closed by hand to flush its
            // buffer before the path is read again.
            file.close();
            const long rssBefore = peakRssMb();
            const QueryCopy copy = prepareQueryCopy(path, {}, {});
            QCOMPARE(copy.error, UnreadableText);
            QVERIFY(copy.bytes.isEmpty());
            // Decoded in full, 16,000 x 10,000 pixels at 3 bytes would need 480 MB, far above this
            // bound. The name is passed along because a loop has no data row to identify the case.
            QVERIFY2(peakRssMb() - rssBefore < 128, qPrintable(name));  // a generous bound, not a benchmark
        }
    }

    void aFolderIsNoQueryImage()
    {
        QVERIFY(m_dir.isValid());
        // With its trailing slash this path has no usable suffix either, yet the size text is
        // expected, so the size answer comes before the suffix answer.
        QCOMPARE(prepareQueryCopy(m_dir.path() + "/", {}, {}).error, TooLargeText);
    }

    void suffixRule_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("accepted");
        // Letter case does not matter, and a dot in a folder name does not count. The files are
        // never created: the rule looks at the text of the path alone.
        for (const char* name : { "a.jpg", "a.JPEG", "a.png", "a.WebP", "a.tif", "a.TIFF", "a.bmp", "dir.x/a.jpg" })
            QTest::newRow(name) << QString::fromLatin1(name) << true;
        // Only what follows the last dot of the file name counts: "a.jpg.txt" ends in txt, ".png."
        // ends in nothing, "jpg" has no dot and "a.jpg/" has no file name.
        for (const char* name : { "a.gif", "a.psd", "a", "a.jpg.txt", "jpg", ".png.", "a.jpg/" })
            QTest::newRow(name) << QString::fromLatin1(name) << false;
    }

    void suffixRule()
    {
        QFETCH(QString, path);
        QFETCH(bool, accepted);
        QCOMPARE(isQueryImageFile(path), accepted);
    }

    void pastedData()
    {
        // The filled argument selects the source: path, image or raw data. Pasted data has no
        // name, so its type must come from the content.
        const QByteArray png = zoravi::test::encodedImage(toneImage({ 500, 500 }), "PNG");
        QueryCopy copy = prepareQueryCopy({}, {}, png);
        QCOMPARE(copy.bytes, png);
        QCOMPARE(copy.mimeType, QStringLiteral("image/png"));
        QCOMPARE(copy.image.size(), QSize(500, 500));

        const QByteArray bmp = zoravi::test::encodedImage(toneImage({ 64, 48 }), "BMP");
        QCOMPARE(prepareQueryCopy({}, {}, bmp).bytes, bmp);

        // Formats that are not sent as they are become PNG.
        copy = prepareQueryCopy({}, {}, Gif);
        QCOMPARE(copy.mimeType, QStringLiteral("image/png"));
        // The size stays 4 x 3: a change of format does not enlarge a small picture.
        QCOMPARE(QImage::fromData(copy.bytes, "PNG").size(), QSize(4, 3));

        // An image comes without encoded bytes to pass on, so it is encoded as PNG. 1000 * 1024 /
        // 3000 = 341.3 is cut to 341.
        copy = prepareQueryCopy({}, toneImage({ 3000, 1000 }), {});
        QCOMPARE(copy.mimeType, QStringLiteral("image/png"));
        QCOMPARE(copy.image.size(), QSize(1024, 341));
        QCOMPARE(QImage::fromData(copy.bytes, "PNG").size(), QSize(1024, 341));

        const QByteArray bigJpeg = encodeJpeg(toneImage({ 2400, 1200 }), 85);
        copy = prepareQueryCopy({}, {}, bigJpeg);
        QCOMPARE(copy.mimeType, QStringLiteral("image/png"));
        QCOMPARE(copy.image.size(), QSize(1024, 512));

        QCOMPARE(prepareQueryCopy({}, {}, QByteArray(MaxQueryBytes + 1, '\0')).error, TooLargeText);
        // Undecodable pasted data gets the unreadable text; the suffix text belongs to files only.
        QCOMPARE(prepareQueryCopy({}, {}, QByteArray("not a picture")).error, UnreadableText);
    }

    void largePicturesAreNeverDecodedWhole()
    {
        // With a decoder memory limit far below the whole picture, only a reduced decode can succeed. What the
        // pixels show does not matter here, so the writers' quick patterns stand in for photo content.
        const int limit = QImageReader::allocationLimit();
        // The unit is megabytes. 4000 x 3000 pixels at 4 bytes take about 46, while the reduced
        // 1024 x 768 takes 3.
        QImageReader::setAllocationLimit(16);
        const QSize size(4000, 3000);
        PngFixture png;
        png.width = size.width();
        png.height = size.height();
        const QString pngPath = m_dir.filePath("large.png");
        QCOMPARE(writePng(pngPath, png), QString());
        JpegFixture jpeg;
        jpeg.width = size.width();
        jpeg.height = size.height();
        const QString jpegPath = m_dir.filePath("large.jpg");
        QCOMPARE(writeJpeg(jpegPath, jpeg), QString());
        const QImage whole(pngPath);
        QVERIFY(whole.isNull());  // the limit holds for a plain decode

        for (const QString& path : { pngPath, jpegPath }) {
            const QueryCopy copy = prepareQueryCopy(path, {}, {});
            QCOMPARE(copy.error, QString());
            QCOMPARE(copy.image.size(), QSize(1024, 768));
            QCOMPARE(copy.mimeType, QStringLiteral("image/png"));
        }
        // Pasted bytes must take the reduced decode too, not only files.
        const QueryCopy pasted = prepareQueryCopy({}, {}, readAll(pngPath));
        QCOMPARE(pasted.image.size(), QSize(1024, 768));
        QImageReader::setAllocationLimit(limit);
    }

    void copiesRunOffTheCallingThread()
    {
        const QString path = m_dir.filePath("threaded.jpg");
        JpegFixture fixture;
        fixture.width = 1200;
        fixture.height = 900;
        QCOMPARE(writeJpeg(path, fixture, tone()), QString());
        // Both copies are started before either is awaited, so a failing one runs alongside a good
        // one and must not disturb its result.
        QFuture<QueryCopy> first = startQueryCopy(path, {}, {});
        QFuture<QueryCopy> second = startQueryCopy({}, {}, QByteArray("broken"));
        // This wait blocks without running an event loop, so a copy that needed events on the
        // calling thread would hang here.
        first.waitForFinished();
        second.waitForFinished();
        QCOMPARE(first.result().image.size(), QSize(1024, 768));
        QCOMPARE(second.result().error, UnreadableText);
    }

private:
    QTemporaryDir m_dir;
};

// The Q_OBJECT class is defined in a source file, so its moc output has to be included below,
// after the class.
ZORAVI_TEST_MAIN(TestQueryCopy)
#include "tst_query_copy.moc"
