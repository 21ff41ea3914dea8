// EPS previews: the TIFF inside a binary EPS header, its range checks, size, resolution, orientation and every
// failure text; plain PostScript is never interpreted.
#include "imaging/eps_preview.h"
#include "imaging/magick_input_check.h"
#include "support/hostile_images.h"
#include "support/peak_memory.h"
#include "support/test_main.h"
#include "support/tiff_writer.h"

#include <QBuffer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <tiffio.h>

using namespace zoravi;
using namespace zoravi::test;

namespace {

// Lowest byte first on any host, because the bytes are shifted out rather than copied from memory:
// 30 becomes 1E 00 00 00. The first operand is a one-byte array so that each + appends a char
// instead of adding integers.
QByteArray le32(quint32 value)
{
    return QByteArray(1, char(value & 0xff)) + char((value >> 8) & 0xff) + char((value >> 16) & 0xff) + char(value >> 24);
}

// Goes through a real file because writeTiff takes a path. An empty result means the fixture could
// not be written or read back; put into an EPS it would claim a length of 0, which the range check
// refuses.
QByteArray tiffBytes(const TiffFixture& fixture)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("p.tif");
    if (!writeTiff(path, fixture).isEmpty())
        return {};
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Header, PostScript section, then the preview; the preview length may claim more or less than it has.
QString writeEps(const QString& path, const QByteArray& preview, qint64 claimedLength = -1, qint64 trailing = 0)
{
    // 58 bytes long, so with the 30-byte header in front the preview starts at offset 88. Both
    // numbers are derived from the string, so its text can be changed freely.
    const QByteArray postscript = "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 10 10\nshowpage\n";
    const quint32 previewOffset = quint32(30 + postscript.size());
    // 4 signature bytes, six 32-bit fields and 2 closing bytes make the 30 that the PostScript
    // offset names. The fields are offset and length pairs for PostScript, a metafile (0 and 0,
    // none here) and the TIFF; FF FF in the checksum place means that there is no checksum. A
    // negative claimedLength stands for the true size, so 0 remains usable as a claim.
    QByteArray bytes = QByteArray("\xC5\xD0\xD3\xC6", 4) + le32(30) + le32(quint32(postscript.size())) + le32(0) + le32(0)
        + le32(previewOffset) + le32(quint32(claimedLength < 0 ? preview.size() : claimedLength)) + QByteArray("\xff\xff", 2);
    // The trailing zeros are not counted in the header by themselves; they only lengthen the file,
    // so that a claim larger than the preview can still lie inside it.
    bytes += postscript + preview + QByteArray(trailing, '\0');
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return QStringLiteral("cannot write");
    return {};
}

TiffFixture lzwRgb(int width, int height)
{
    TiffFixture f;
    f.width = width;
    f.height = height;
    f.compression = COMPRESSION_LZW;
    return f;
}

}  // namespace

// Each test wraps a section with writeEps in its own temporary directory and runs epsPreview on
// it, comparing exact texts so that a refusal by the wrong check fails too. Qt Test runs the slots
// in the order they are declared, and the memory test depends on being first: a peak never falls,
// so after the 4000 x 3000 picture or the 64 MiB file below, a new allocation of that size would
// no longer show.
class EpsPreviewTest : public QObject {
    Q_OBJECT

private slots:
    // First, while the process's peak memory is still low: previews whose TIFF declares far more than its bytes
    // hold are refused by the TIFF checks before any decoder allocates (Qt's reader took ~500 MB and seconds on
    // the first).
    void hostilePreviewsAreRefusedBeforeDecoding_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("error");
        QTest::newRow("grey, 64,254 samples a pixel, strips of 80 bytes") << "samples.tif" << magickDeclaredTooLargeText;
        QTest::newRow("the same under a compression no codec has") << "codec.tif" << tiffUnknownCompressionText;
        QTest::newRow("16 x 16, one 8,192 px tile") << "tile8192.tif" << magickOversizedBlockText;
        QTest::newRow("40,000 px, LZW strips sharing bytes") << "strips.tif" << tiffOverlappingBlocksText;
    }

    void hostilePreviewsAreRefusedBeforeDecoding()
    {
        QFETCH(QString, name);
        QFETCH(QString, error);
        QTemporaryDir dir;
        // The writer is given nothing but the path, so the file name in the row is what selects
        // the picture.
        QCOMPARE(writeHostileImage(dir.filePath(name)), QString());
        QFile tiff(dir.filePath(name));
        QVERIFY(tiff.open(QIODevice::ReadOnly));
        const QByteArray section = tiff.readAll();
        // Keeps the premise true: the size is in what the TIFF declares, not in its bytes, so
        // reading the section cannot explain a rise in memory.
        QVERIFY(section.size() < 64 * 1024);
        QCOMPARE(writeEps(dir.filePath("hostile.eps"), section), QString());

        // Taken after the files are built and read, so that the difference covers the epsPreview
        // call and not the setup.
        const long rssBefore = peakRssMb();
        const Preview preview = epsPreview(dir.filePath("hostile.eps"), nullptr);
        QCOMPARE(preview.error, error);
        QVERIFY(preview.image.isNull());
        // A generous bound, not a benchmark: a refusal needs a few megabytes.
        QVERIFY2(peakRssMb() - rssBefore < 128, qPrintable(QString::number(peakRssMb() - rssBefore)));
    }

    // Real previews of the kinds EPS files carry still decode, pixel for pixel as Qt reads the TIFF itself.
    void realPreviewKindsDecode_data()
    {
        QTest::addColumn<int>("samples");
        QTest::addColumn<int>("bits");
        QTest::addColumn<int>("compression");
        QTest::newRow("grey, uncompressed") << 1 << 8 << COMPRESSION_NONE;
        QTest::newRow("grey, LZW") << 1 << 8 << COMPRESSION_LZW;
        QTest::newRow("RGB, PackBits") << 3 << 8 << COMPRESSION_PACKBITS;
        QTest::newRow("RGB, uncompressed") << 3 << 8 << COMPRESSION_NONE;
        QTest::newRow("1-bit, uncompressed") << 1 << 1 << COMPRESSION_NONE;
        QTest::newRow("1-bit, PackBits") << 1 << 1 << COMPRESSION_PACKBITS;
    }

    void realPreviewKindsDecode()
    {
        QFETCH(int, samples);
        QFETCH(int, bits);
        QFETCH(int, compression);
        QTemporaryDir dir;
        TiffFixture f;
        f.width = 203;
        f.height = 117;
        f.samplesPerPixel = samples;
        f.bitsPerSample = bits;
        // With min-is-white a stored 0 is white, so a reader that skips the inversion shows a
        // negative and fails the comparison.
        f.photometric = samples == 1 ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_RGB;
        f.compression = compression;
        // 117 rows make seven full strips and a last one of 5 rows. The odd width matters for the
        // 1-bit rows: 203 pixels take 26 bytes, whose last 5 bits are padding and must not appear
        // as pixels.
        f.rowsPerStrip = 16;
        const QByteArray section = tiffBytes(f);
        QVERIFY(!section.isEmpty());
        QCOMPARE(writeEps(dir.filePath("real.eps"), section), QString());
        const Preview preview = epsPreview(dir.filePath("real.eps"), nullptr);
        QCOMPARE(preview.error, QString());
        QCOMPARE(preview.sourceSize, QSize(203, 117));
        // QImage's comparison also requires equal formats, so the reference is converted to the
        // RGBA8888 that epsPreview delivers. Naming the format keeps Qt from choosing a reader by
        // content.
        const QImage expected = QImage::fromData(section, "TIFF").convertToFormat(QImage::Format_RGBA8888);
        QCOMPARE(expected.size(), QSize(203, 117));
        QCOMPARE(preview.image, expected);
        // At least one of two other pixels must differ from the corner; otherwise two blank
        // pictures would count as a match.
        QVERIFY(expected.pixel(0, 0) != expected.pixel(101, 58) || expected.pixel(0, 0) != expected.pixel(7, 3));
    }

    void previewFromTheEmbeddedTiff()
    {
        QTemporaryDir dir;
        TiffFixture f = lzwRgb(4000, 3000);
        f.repeatFirstBlock = true;
        f.rowsPerStrip = 16;
        f.resolutionUnit = RESUNIT_INCH;
        f.xResolution = 300;
        f.yResolution = 300;
        QCOMPARE(writeEps(dir.filePath("a.eps"), tiffBytes(f)), QString());
        // Starts as the opposite of what is expected, so the check below proves that epsPreview
        // wrote it.
        bool notBinary = true;
        const Preview preview = epsPreview(dir.filePath("a.eps"), &notBinary);
        QCOMPARE(preview.error, QString());
        QVERIFY(!notBinary);
        // The longer side is brought down to 2560 and the other follows: 4000 x 0.64 = 2560 and
        // 3000 x 0.64 = 1920. sourceSize keeps the size stored in the TIFF.
        QCOMPARE(preview.image.size(), QSize(2560, 1920));
        QCOMPARE(preview.image.format(), QImage::Format_RGBA8888);
        QCOMPARE(preview.sourceSize, QSize(4000, 3000));
        QCOMPARE(preview.format, QStringLiteral("EPS"));
        QCOMPARE(preview.dpi, 300);
        QCOMPARE(preview.note, QStringLiteral("仅使用 EPS 内嵌 TIFF 预览；分辨率有限，不代表矢量原始清晰度；原文件未改动。"));

        // Rotated by its orientation tag: shown upright. A preview ending exactly at the end of the file is fine.
        TiffFixture rotated = lzwRgb(40, 20);
        // The first stored row is the right-hand edge of the picture, so 40 x 20 stored becomes 20
        // x 40 shown.
        rotated.orientation = ORIENTATION_RIGHTTOP;
        QCOMPARE(writeEps(dir.filePath("r.eps"), tiffBytes(rotated)), QString());
        const Preview upright = epsPreview(dir.filePath("r.eps"), nullptr);
        QCOMPARE(upright.error, QString());
        QCOMPARE(upright.image.size(), QSize(20, 40));
        QCOMPARE(upright.dpi, 0);  // no resolution recorded: no dpi, not the screen's
    }

    // Only a TIFF is decoded there: an image of another format (which a sniffing reader would happily take) or
    // bytes without a TIFF signature are refused with their own text.
    void previewSectionIsDecodedOnlyAsTiff()
    {
        QTemporaryDir dir;
        QImage picture(40, 20, QImage::Format_RGB32);
        picture.fill(Qt::red);
        // A failed save is not reported here; it leaves the array empty, which the size check in
        // the loop catches.
        const auto encoded = [&](const char* format) {
            QByteArray bytes;
            QBuffer buffer(&bytes);
            buffer.open(QIODevice::WriteOnly);
            picture.save(&buffer, format);
            return bytes;
        };
        const QString notTiff = QStringLiteral("EPS 内嵌预览不是 TIFF 图像；原文件未改动。");
        const QList<QPair<const char*, QByteArray>> cases {
            { "png", encoded("PNG") },
            { "jpeg", encoded("JPEG") },
            { "bmp", encoded("BMP") },
            { "xpm", encoded("XPM") },
            { "svg", QByteArray("<svg xmlns='http://www.w3.org/2000/svg' width='40' height='20'/>") },
        };
        for (const auto& [name, bytes] : cases) {
            // Names the format whose encoder gave nothing, before an empty section could fail with
            // the range text instead.
            QVERIFY2(bytes.size() >= 8, name);
            const QString path = dir.filePath(QString::fromLatin1(name) + QStringLiteral(".eps"));
            QCOMPARE(writeEps(path, bytes), QString());
            const Preview preview = epsPreview(path, nullptr);
            QVERIFY2(preview.image.isNull(), name);
            QCOMPARE(preview.error, notTiff);
        }

        // The same picture as a TIFF is shown.
        const QByteArray tiff = tiffBytes(lzwRgb(40, 20));
        // The control case: the wrapper is the same as for the refused formats, so their refusal
        // is due to the section's content.
        QVERIFY(tiff.startsWith("II*"));
        QCOMPARE(writeEps(dir.filePath("ok.eps"), tiff), QString());
        QCOMPARE(epsPreview(dir.filePath("ok.eps"), nullptr).error, QString());
    }

    void failureTexts()
    {
        QTemporaryDir dir;
        // A valid TIFF shared by the cases below, so that each fails only for the one thing it
        // changes.
        const QByteArray preview = tiffBytes(lzwRgb(40, 20));
        const QString range = QStringLiteral("EPS 内嵌预览区间无效或超过读取上限；原文件未改动。");

        QFile plain(dir.filePath("plain.eps"));
        QVERIFY(plain.open(QIODevice::WriteOnly));
        plain.write("%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 100 100\n0 0 moveto 100 100 lineto stroke\n");
        plain.close();
        bool notBinary = false;
        QCOMPARE(epsPreview(plain.fileName(), &notBinary).error,
                 QStringLiteral("此 EPS 没有可用的 Binary EPS 内嵌 TIFF 预览；目前只支持内嵌预览，不支持完整矢量渲染；原文件未改动。"));
        QVERIFY(notBinary);
        QFile tiny(dir.filePath("tiny.eps"));
        QVERIFY(tiny.open(QIODevice::WriteOnly));
        // The signature alone, 4 of the 30 header bytes: it gets the same answer as a file without
        // a binary header.
        tiny.write("\xC5\xD0\xD3\xC6", 4);
        tiny.close();
        QVERIFY(epsPreview(tiny.fileName(), &notBinary).error.startsWith(QStringLiteral("此 EPS 没有可用的")));
        QCOMPARE(epsPreview(dir.filePath("missing.eps"), &notBinary).error, QStringLiteral("无法读取 EPS 文件；原文件未改动。"));
        // The flag was true after the plain file; a file that cannot be opened must not be
        // reported as plain PostScript.
        QVERIFY(!notBinary);

        QCOMPARE(writeEps(dir.filePath("zero.eps"), QByteArray(), 0), QString());
        QCOMPARE(epsPreview(dir.filePath("zero.eps"), nullptr).error, range);
        // One byte past the end of the file, the nearest claim that must fail; a preview ending
        // exactly there is accepted above.
        QCOMPARE(writeEps(dir.filePath("over.eps"), preview, preview.size() + 1), QString());
        QCOMPARE(epsPreview(dir.filePath("over.eps"), nullptr).error, range);
        // The 64 MiB of zeros after the preview make the claimed 64 MiB + 1 fit inside the file,
        // so only the read limit is left to refuse it.
        QCOMPARE(writeEps(dir.filePath("huge.eps"), preview, 64 * 1024 * 1024 + 1, 64 * 1024 * 1024), QString());
        QCOMPARE(epsPreview(dir.filePath("huge.eps"), nullptr).error, range);
        // The signature passes, but the next four bytes, all 'j', give a directory offset of
        // 0x6A6A6A6A, far beyond the 204 bytes, so no size can be read.
        QCOMPARE(writeEps(dir.filePath("junk.eps"), QByteArray("II*\0", 4) + QByteArray(200, 'j')), QString());
        QCOMPARE(epsPreview(dir.filePath("junk.eps"), nullptr).error,
                 QStringLiteral("EPS 内嵌预览尺寸无效或超过像素上限；原文件未改动。"));
        QByteArray damaged = preview;
        // 100 bytes replace 100, so the length and every offset in the TIFF stay as they were.
        damaged.replace(8, 100, QByteArray(100, '\x55'));  // keeps the TIFF header, ruins the pixels
        QCOMPARE(writeEps(dir.filePath("damaged.eps"), damaged), QString());
        // Two texts are accepted, since the refusal may come while the size is read or while the
        // pixels are decoded. An empty error, meaning a picture was shown, fails.
        const QString damagedError = epsPreview(dir.filePath("damaged.eps"), nullptr).error;
        QVERIFY2(damagedError == QStringLiteral("EPS 内嵌 TIFF 预览损坏或当前不支持其像素布局；原文件未改动。")
                     || damagedError == QStringLiteral("EPS 内嵌预览尺寸无效或超过像素上限；原文件未改动。"),
                 qPrintable(damagedError));

        QCOMPARE(writeEps(dir.filePath("ok.eps"), preview), QString());
        QString cancelled;
        // The worker waits for its own interruption flag before it calls epsPreview, so the
        // request is certain to be pending; a 40 x 20 picture could otherwise be finished before
        // it arrived.
        std::unique_ptr<QThread> thread(QThread::create([&] {
            while (!QThread::currentThread()->isInterruptionRequested())
                QThread::msleep(1);
            cancelled = epsPreview(dir.filePath("ok.eps"), nullptr).error;
        }));
        thread->start();
        // Must follow start(): Qt ignores a request to a thread that is not running, and the
        // worker's loop would then not end.
        thread->requestInterruption();
        // The worker writes cancelled by reference, so it may be read only once the thread has
        // ended.
        QVERIFY(thread->wait(zoravi::test::HangGuardMs));
        QCOMPARE(cancelled, QStringLiteral("EPS 预览已取消；原文件未改动。"));
    }
};

ZORAVI_TEST_MAIN(EpsPreviewTest)
#include "tst_eps_preview.moc"
