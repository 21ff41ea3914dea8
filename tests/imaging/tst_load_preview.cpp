// The decode dispatch: which decoder each suffix, size and layout reaches, and the record it returns (size,
// format, note, error, dpi, colour, tiles, mapped image, bands), as a case table plus the paths that need more
// than one file.
#include "imaging/load_preview.h"
#include "imaging/magick_input_check.h"
#include "imaging/raster_source.h"
#include "support/hostile_images.h"
#include "support/icc_profiles.h"
#include "support/jpeg_writer.h"
#include "support/magick_fakes.h"
#include "support/peak_memory.h"
#include "support/png_writer.h"
#include "support/test_main.h"
#include "support/tiff_writer.h"

#include <QColorSpace>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <png.h>
#include <tiffio.h>

using namespace zoravi;
using namespace zoravi::test;

namespace {

// The base note of a TIFF preview. The table rows and later tests build the full text by appending
// colour notes to it, so the wording and punctuation are compared exactly.
const QString tiffNote = QStringLiteral("默认只读预览第一页");
// Expected when the preview is smaller than the picture: 3000 x 40 shown at 2560 x 34 carries this
// one, 2000 x 2000 shown whole carries tiffNote.
const QString reducedTiffNote = QStringLiteral("受限降采样屏幕预览；默认只读预览第一页");
// Opens with its own separator because it is appended to either TIFF note, as in reducedTiffNote +
// profiledCmykNote.
const QString profiledCmykNote = QStringLiteral("；按内嵌 CMYK ICC 转换为 sRGB 显示，原文件颜色未改动");
const QString plainCmykNote = QStringLiteral("；无内嵌 ICC 的 CMYK 兼容预览，颜色仅供参考；原图未改动");
// The 16-bit PNG rows expect this text on its own, leading separator included.
const QString deepNote = QStringLiteral("；高位深转换为 8 位屏幕预览");

// Returned by value so that each test can change fields before writing. With 16 rows per strip a
// 40-row picture has strips of 16, 16 and 8 rows. LZW is the default; tests that need pixels
// stored as they are pass COMPRESSION_NONE.
TiffFixture tiffFixture(int width, int height, int compression = COMPRESSION_LZW)
{
    TiffFixture f;
    f.width = width;
    f.height = height;
    f.compression = compression;
    f.rowsPerStrip = 16;
    return f;
}

// Four interleaved samples per pixel unless the caller changes planarConfig. Without a profile
// iccProfile keeps its default, which is what separates the two CMYK notes in the table.
TiffFixture cmykTiff(int width, int height, bool profile)
{
    TiffFixture f = tiffFixture(width, height);
    f.photometric = PHOTOMETRIC_SEPARATED;
    f.samplesPerPixel = 4;
    if (profile)
        f.iccProfile = ghostscriptProfile("default_cmyk.icc");
    return f;
}

// Writes the named fixture into the folder; returns its path.
QString makeFixture(const QString& folder, const QString& kind)
{
    // The kind is both the recipe and the file name, so its suffix and letter case reach
    // loadPreview unchanged.
    const QString path = folder + "/" + kind;
    // The fixture writers return an error text, empty on success. This turns it into the path or
    // an empty string, which dispatch() checks before loading.
    auto write = [&](const QString& error) { return error.isEmpty() ? path : QString(); };
    if (kind == "photo.JPG") {
        JpegFixture f;
        f.width = 3000;
        f.height = 2000;
        f.dotsPerInch = 72;
        return write(writeJpeg(path, f));
    }
    if (kind == "plain.jpeg") {
        JpegFixture f;
        f.width = 40;
        f.height = 30;
        return write(writeJpeg(path, f));
    }
    if (kind == "rgb.tif")
        return write(writeTiff(path, tiffFixture(2000, 2000)));
    if (kind == "wide.tif")
        return write(writeTiff(path, tiffFixture(3000, 40)));
    if (kind == "cmyk.tiff")
        return write(writeTiff(path, cmykTiff(300, 200, true)));
    if (kind == "cmyk-wide.tif")
        return write(writeTiff(path, cmykTiff(3000, 100, true)));
    if (kind == "cmyk-plain.tif")
        return write(writeTiff(path, cmykTiff(300, 200, false)));
    // Five PNGs share one size and differ in depth, colour type, profile or resolution, so a
    // difference in their results comes from that one property.
    if (kind == "deep.png" || kind == "grey16.png" || kind == "grey.png" || kind == "palette.png" || kind == "wide.png") {
        PngFixture f;
        f.width = 50;
        f.height = 40;
        f.bitDepth = kind == "deep.png" || kind == "grey16.png" ? 16 : 8;
        // The prefix test covers both grey.png and grey16.png; deep.png and wide.png fall through
        // to RGB.
        f.colorType = kind.startsWith("grey") ? PNG_COLOR_TYPE_GRAY : kind == "palette.png" ? PNG_COLOR_TYPE_PALETTE
                                                                                           : PNG_COLOR_TYPE_RGB;
        if (kind == "wide.png")
            f.iccProfile = wideRgbProfile();
        // PNG stores dots per metre: 2835 x 0.0254 is 72.009, which the table expects as 72 dpi.
        if (kind == "grey.png")
            f.pixelsPerMeter = 2835;
        return write(writePng(path, f));
    }
    // The remaining kinds are a few bytes of text, enough to show which reader took the file by
    // the error it gives. Names not listed below, such as README, a.gif and a.JC8, hold the single
    // byte x, so any difference between their errors comes from the name.
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return {};
    if (kind == "notes.eps")
        file.write("%!PS-Adobe-3.0 EPSF-3.0\n");
    else if (kind == "garbage.ai")
        file.write("not a pdf");
    else if (kind == "fake.psd")
        file.write("8BPX");
    else if (kind == "short.jch")
        file.write("GTAP");
    else
        file.write("x");
    return path;
}

}  // namespace

// Qt Test runs the private slots as tests, and a slot whose name ends in _data supplies the rows
// for the slot it is named after.
class LoadPreviewTest : public QObject {
    Q_OBJECT

private slots:
    void dispatch_data()
    {
        // Each row below must stream its values in this column order and with these exact types;
        // dispatch() fetches them by name.
        QTest::addColumn<QString>("file");
        QTest::addColumn<QSize>("previewSize");
        QTest::addColumn<QSize>("sourceSize");
        QTest::addColumn<QString>("format");
        QTest::addColumn<QString>("note");
        QTest::addColumn<QString>("error");
        QTest::addColumn<int>("dpi");
        QTest::addColumn<bool>("tiles");

        // The longer side is bounded to 2560 and the other is cut down to a whole number: 2000 x
        // 2560 / 3000 is 1706.67, giving 1706. The format is the suffix in upper case, so JPG and
        // JPEG stay distinct.
        QTest::newRow("jpeg over the bound, upper-case suffix")
            << "photo.JPG" << QSize(2560, 1706) << QSize(3000, 2000) << "JPG" << "" << "" << 72 << false;
        QTest::newRow("jpeg without a resolution") << "plain.jpeg" << QSize(40, 30) << QSize(40, 30) << "JPEG" << "" << ""
                                                   << 0 << false;
        QTest::newRow("rgb tiff within the bound") << "rgb.tif" << QSize(2000, 2000) << QSize(2000, 2000) << "TIF"
                                                   << tiffNote << "" << 0 << false;
        // The height is 40 x 2560 / 3000 = 34.13, so 34. Going over the bound is also what makes a
        // tile source expected, so that the full picture stays reachable behind the reduced
        // preview.
        QTest::newRow("rgb tiff over the bound") << "wide.tif" << QSize(2560, 34) << QSize(3000, 40) << "TIF"
                                                 << reducedTiffNote << "" << 0 << true;
        QTest::newRow("profiled cmyk tiff at its own size") << "cmyk.tiff" << QSize(300, 200) << QSize(300, 200) << "TIFF"
                                                            << tiffNote + profiledCmykNote << "" << 0 << false;
        // Reduction and colour conversion combine here: 100 x 2560 / 3000 gives 85 rows, and the
        // colour note follows the reduced note.
        QTest::newRow("profiled cmyk tiff reduced") << "cmyk-wide.tif" << QSize(2560, 85) << QSize(3000, 100) << "TIF"
                                                    << reducedTiffNote + profiledCmykNote << "" << 0 << true;
        QTest::newRow("unprofiled cmyk tiff") << "cmyk-plain.tif" << QSize(300, 200) << QSize(300, 200) << "TIF"
                                              << tiffNote + plainCmykNote << "" << 0 << false;
        QTest::newRow("16-bit png") << "deep.png" << QSize(50, 40) << QSize(50, 40) << "PNG" << deepNote << "" << 0 << false;
        QTest::newRow("16-bit grey png") << "grey16.png" << QSize(50, 40) << QSize(50, 40) << "PNG" << deepNote << "" << 0
                                         << false;
        QTest::newRow("grey png with 2835 dots per metre") << "grey.png" << QSize(50, 40) << QSize(50, 40) << "PNG" << ""
                                                           << "" << 72 << false;
        QTest::newRow("palette png") << "palette.png" << QSize(50, 40) << QSize(50, 40) << "PNG" << "" << "" << 0 << false;
        QTest::newRow("png with its own profile") << "wide.png" << QSize(50, 40) << QSize(50, 40) << "PNG" << "" << "" << 0
                                                  << false;
        // A refused file leaves the record at its empty state: no format, no note, and a source
        // size of -1 x -1, which is also what a default QSize holds.
        QTest::newRow("no suffix") << "README" << QSize() << QSize(-1, -1) << "" << ""
                                   << QStringLiteral("暂不支持该格式；原文件未改动。") << 0 << false;
        QTest::newRow("gif") << "a.gif" << QSize() << QSize(-1, -1) << "" << ""
                             << QStringLiteral("暂不支持该格式；原文件未改动。") << 0 << false;
        // Same one-byte content as the GIF row but a different message, so the suffix alone picks
        // it, whatever its letter case.
        QTest::newRow("jc8") << "a.JC8" << QSize() << QSize(-1, -1) << "" << ""
                             << QStringLiteral("金昌 JC8 是专有格式，目前没有可验证的只读解码器；原文件未改动。") << 0 << false;
        QTest::newRow("eps goes to the eps reader")
            << "notes.eps" << QSize() << QSize(-1, -1) << "" << ""
            << QStringLiteral("此 EPS 没有可用的 Binary EPS 内嵌 TIFF 预览；目前只支持内嵌预览，不支持完整矢量渲染；原文件未改动。")
            << 0 << false;
        QTest::newRow("ai goes to the illustrator reader")
            << "garbage.ai" << QSize() << QSize(-1, -1) << "" << ""
            << QStringLiteral("此 AI 文件不是可预览的 PDF 兼容文档，或文件已损坏、受密码保护；原文件未改动。") << 0 << false;
        // A PSD starts with 8BPS. The last letter differs here, so the composite reader is reached
        // and rejects the signature.
        QTest::newRow("psd goes to the composite") << "fake.psd" << QSize() << QSize(-1, -1) << "" << ""
                                                   << QStringLiteral("文件不是有效的 PSD；原文件未改动。") << 0 << false;
        QTest::newRow("jch goes to the jch reader") << "short.jch" << QSize() << QSize(-1, -1) << "" << ""
                                                    << QStringLiteral("JCH 文件不完整或超过 512 MB 读取限制；原文件未改动。")
                                                    << 0 << false;
    }

    void dispatch()
    {
        QFETCH(QString, file);
        QFETCH(QSize, previewSize);
        QFETCH(QSize, sourceSize);
        QFETCH(QString, format);
        QFETCH(QString, note);
        QFETCH(QString, error);
        QFETCH(int, dpi);
        QFETCH(bool, tiles);
        QTemporaryDir dir;
        const QString path = makeFixture(dir.path(), file);
        QVERIFY(!path.isEmpty());
        // Counts calls to the band callback. Files in this table are too small to be delivered in
        // bands, so it must stay at zero.
        int bands = 0;
        const Preview preview = loadPreview(path, [&](QImage, int, QSize) { ++bands; });
        // Compared first, so that a failed load reports its message and not a mismatch in a later
        // field. A null QString equals the empty text in the table.
        QCOMPARE(preview.error, error);
        QCOMPARE(preview.note, note);
        QCOMPARE(preview.format, format);
        QCOMPARE(preview.sourceSize, sourceSize);
        QCOMPARE(preview.dpi, dpi);
        QCOMPARE(bool(preview.rasterSource), tiles);
        QCOMPARE(bands, 0);
        if (error.isEmpty()) {
            QVERIFY(preview.succeeded());
            QCOMPARE(preview.image.size(), previewSize);
            QCOMPARE(preview.image.format(), QImage::Format_RGBA8888);
            // A picture may carry no colour space at all, but if it has one it must be sRGB. For
            // wide.png this means its own profile may not survive into the preview.
            QVERIFY(!preview.image.colorSpace().isValid() || preview.image.colorSpace() == QColorSpace(QColorSpace::SRgb));
        } else {
            QVERIFY(!preview.succeeded());
            QVERIFY(preview.image.isNull());
        }
    }

    // An existing folder and a path with nothing behind it must give the same error, although the
    // second has a supported suffix.
    void missingFilesAndFolders()
    {
        QTemporaryDir dir;
        QCOMPARE(loadPreview(dir.path(), {}).error, QStringLiteral("文件不存在或无法访问"));
        QCOMPARE(loadPreview(dir.filePath("missing.png"), {}).error, QStringLiteral("文件不存在或无法访问"));
    }

    void mappedFullImageOfAnUncompressedTiff()
    {
        QTemporaryDir dir;
        // The same size as wide.tif in the table, but uncompressed: the pixels lie in the file as
        // they are, so they can be mapped instead of decoded.
        QCOMPARE(writeTiff(dir.filePath("raw.tif"), tiffFixture(3000, 40, COMPRESSION_NONE)), QString());
        const Preview preview = loadPreview(dir.filePath("raw.tif"), {});
        QCOMPARE(preview.error, QString());
        QCOMPARE(preview.fullImage.size(), QSize(3000, 40));
        // A QImage laid over outside memory does not keep that memory alive, so the record must
        // carry an owner along with the image.
        QVERIFY(preview.fullImageOwner);
        QVERIFY(preview.rasterSource);
        QCOMPARE(preview.rasterSource->size(), QSize(3000, 40));
    }

    void largePngArrivesInBands()
    {
        QTemporaryDir dir;
        PngFixture f;
        f.width = 12000;
        f.height = 9000;  // 108,000,000 pixels
        f.iccProfile = wideRgbProfile();
        // Rows come in groups of 100 with one value: rows 0 to 99 hold 0, rows 100 to 199 hold 2,
        // up to 178 at the bottom. The value stays within a byte, and a band placed at the wrong
        // height would show.
        QCOMPARE(writePng(dir.filePath("huge.png"), f, [](int y, uint8_t* row, qsizetype size) {
                     memset(row, (y / 100) * 2, size_t(size));
                 }),
                 QString());
        QList<int> tops;
        QImage first;
        const Preview preview = loadPreview(dir.filePath("huge.png"), [&](QImage band, int y, QSize size) {
            // A QCOMPARE that fails in here returns from the lambda only. The failure is recorded,
            // but the load goes on and the checks after it still run.
            QCOMPARE(size, QSize(2560, 1920));
            QCOMPARE(band.format(), QImage::Format_RGBA8888);
            if (tops.isEmpty())
                first = band;
            tops.append(y);
        });
        QCOMPARE(preview.error, QString());
        QCOMPARE(preview.image.size(), QSize(2560, 1920));
        QCOMPARE(preview.sourceSize, QSize(12000, 9000));
        QCOMPARE(preview.note, QStringLiteral("高像素 PNG 的限尺寸预览；原图未改动"));
        // 1920 preview rows in bands of 128 make 15 bands, the last starting at row 1792.
        QCOMPARE(tops.size(), 15);
        QCOMPARE(tops.last(), 14 * 128);
        // Bands come converted to sRGB like the final image.
        QCOMPARE(first.colorSpace(), QColorSpace(QColorSpace::SRgb));
        // The first 128 preview rows stand for 600 source rows (128 x 9000 / 1920), which hold the
        // values 0 to 10, so this compares real content and not one flat colour.
        QVERIFY(first == preview.image.copy(0, 0, 2560, 128));
    }

    void largeNonPngAndUnreadableFilesGoToTheFallback()
    {
        QTemporaryDir dir;
        // Stands in for ImageMagick: one script prints a size, the other copies a small valid PNG
        // to the output path. Both loads in this test run while it is alive, so neither needs the
        // real program.
        FakeMagick magick(QStringLiteral("printf '12000 9000'"),
                          QStringLiteral("cp '%1' \"$out\"").arg(makeFixture(dir.path(), "palette.png")));
        // A BMP header claiming 12,000 x 9,000 pixels: too large for the in-process reader.
        QByteArray bmp("BM", 2);
        // Appends the low n bytes of v, lowest first, as BMP expects: 54 in four bytes becomes 36
        // 00 00 00 in hex.
        auto le = [&](quint32 v, int n) { for (int i = 0; i < n; ++i) bmp.append(char((v >> (8 * i)) & 0xff)); };
        // With the two letters before them these fields fill the 54 bytes of both headers: file
        // size, pixel offset, then 40 bytes with width, height, one plane, 24 bits and the data
        // size. A row of 12,000 x 3 bytes is already a multiple of four, so no padding enters the
        // sizes.
        le(54 + 12000u * 9000 * 3, 4); le(0, 4); le(54, 4); le(40, 4); le(12000, 4); le(9000, 4); le(1, 2); le(24, 2);
        le(0, 4); le(12000u * 9000 * 3, 4); le(2835, 4); le(2835, 4); le(0, 4); le(0, 4);
        QFile file(dir.filePath("huge.bmp"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(bmp);
        // The pixels as a hole: the file is as long as its header says, as a real one would be.
        QVERIFY(file.resize(54 + 12000ll * 9000 * 3));
        file.close();
        int bands = 0;
        Preview preview = loadPreview(file.fileName(), [&](QImage, int, QSize) { ++bands; });
        QCOMPARE(preview.error, QString());
        QCOMPARE(preview.sourceSize, QSize(12000, 9000));
        QCOMPARE(preview.format, QStringLiteral("BMP"));
        QVERIFY(preview.note.startsWith(QStringLiteral("受限解码的降采样屏幕预览")));
        // The fallback hands back one finished picture, so even at this size no bands arrive,
        // unlike with the large PNG.
        QCOMPARE(bands, 0);

        // A PNG that Qt cannot read goes there too: whole to its end chunk, but without a header.
        QFile broken(dir.filePath("broken.png"));
        QVERIFY(broken.open(QIODevice::WriteOnly));
        // Eight signature bytes and an empty IEND chunk of twelve. The explicit length of 20 is
        // needed because the chunk length is four zero bytes, where a plain string would end.
        broken.write(QByteArray("\x89PNG\r\n\x1a\n\0\0\0\0IEND\xae\x42\x60\x82", 20));
        broken.close();
        preview = loadPreview(broken.fileName(), {});
        QVERIFY(preview.note.startsWith(QStringLiteral("受限解码的降采样屏幕预览")));
    }

    void cmykTiffsNoReaderServesGoToTheFallbackWithTheirRemark()
    {
        // This test compares what a real conversion returns, so a fake program would not do.
        if (magickExecutable().isEmpty())
            QSKIP("ImageMagick is not installed");
        QTemporaryDir dir;
        TiffFixture f = cmykTiff(60, 40, true);
        // Storing each ink in its own plane is the only change from the kind of CMYK file the
        // table expects to be read directly, and it is what sends this one to the fallback.
        f.planarConfig = PLANARCONFIG_SEPARATE;
        QCOMPARE(writeTiff(dir.filePath("planar-cmyk.tif"), f), QString());
        const Preview preview = loadPreview(dir.filePath("planar-cmyk.tif"), {});
        QCOMPARE(preview.error, QString());
        QCOMPARE(preview.image.size(), QSize(60, 40));
        // The fallback's own remark about the original comes once, at the end.
        QCOMPARE(preview.note, QStringLiteral("受限解码的降采样屏幕预览；颜色和位深需与原文件核对；仅第一页；"
                                              "CMYK 兼容预览，颜色可能与 Photoshop 有差异；原图未改动"));
        QCOMPARE(preview.note.count(QStringLiteral("原图未改动")), 1);
    }

    // Small TIFFs take the block reader's checks too: a tile far past the picture is refused before any reader
    // decodes it, while ordinary tiles larger than a tiny picture still work.
    void smallTiffsGoThroughTheBlockChecks_data()
    {
        QTest::addColumn<QSize>("tile");
        // An invalid size means the header is left as written.
        QTest::addColumn<QSize>("patchedTile");
        QTest::addColumn<bool>("refused");
        // The file really holds a 16 x 16 tile and only its header claims more. At three bytes per
        // pixel the claim comes to 201,326,592 bytes.
        QTest::newRow("one tile of 8192 for 16 x 16") << QSize(16, 16) << QSize(8192, 8192) << true;
        // 65520 is a multiple of 16, as TIFF asks of tile sides. The claim is about 12.9 GB, a
        // byte count that no longer fits in 32 bits.
        QTest::newRow("one tile of 65520 for 16 x 16") << QSize(16, 16) << QSize(65520, 65520) << true;
        QTest::newRow("tile of 256 for 16 x 16") << QSize(256, 256) << QSize() << false;
        QTest::newRow("tiles inside the picture") << QSize(16, 32) << QSize() << false;
    }

    void smallTiffsGoThroughTheBlockChecks()
    {
        QFETCH(QSize, tile);
        QFETCH(QSize, patchedTile);
        QFETCH(bool, refused);
        QTemporaryDir dir;
        const QString path = dir.filePath("tiles.tif");
        TiffFixture f = tiffFixture(16, 16);
        f.tileSize = tile;
        QCOMPARE(writeTiff(path, f), QString());
        // Patched after writing, so the writer does not have to produce a tile of the claimed
        // size.
        if (patchedTile.isValid()) {
            QVERIFY(patchTiffTag(path, TIFFTAG_TILEWIDTH, quint32(patchedTile.width())));
            QVERIFY(patchTiffTag(path, TIFFTAG_TILELENGTH, quint32(patchedTile.height())));
        }
        const Preview preview = loadPreview(path, {});
        if (refused) {
            QCOMPARE(preview.error, magickOversizedBlockText);
            QVERIFY(preview.image.isNull());
            return;
        }
        QVERIFY2(preview.succeeded(), qPrintable(preview.error));
        QCOMPARE(preview.note, tiffNote);
        // Rebuilds the expected pixels with the shared pattern function. LZW loses nothing, so
        // they must match exactly.
        QImage expected(16, 16, QImage::Format_RGB888);
        for (int y = 0; y < 16; ++y)
            fillTestPattern(0, y, expected.scanLine(y), 16 * 3);
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x)
                QCOMPARE(preview.image.pixel(x, y), expected.pixel(x, y));
    }

    // What goes to Qt's readers (a grey TIFF the block reader leaves, a JPEG) is held to the same proportion checks
    // first: a few hundred bytes declaring strips of 500 MB, or 12,000 x 8,000 progressive pixels (which a scaled
    // read pays for in full), are refused before Qt's reader allocates, while a real grey picture still shows.
    void filesLeftToQtsReadersAreCheckedFirst()
    {
        QTemporaryDir dir;
        // The path is the only argument, so the file name decides which hostile image is written.
        const QString hostile = dir.filePath("samples.tif");
        QCOMPARE(writeHostileImage(hostile), QString());
        const QString unknownCodec = dir.filePath("codec.tif");
        QCOMPARE(writeHostileImage(unknownCodec), QString());
        QFile claiming(dir.filePath("claiming.jpg"));
        QVERIFY(claiming.open(QIODevice::WriteOnly));
        QVERIFY(claiming.write(progressiveJpegClaiming(12000, 8000)) > 0);
        claiming.close();
        for (const QString& path : { hostile, unknownCodec, claiming.fileName() }) {
            // The peak is a high-water mark for the whole process, so the difference taken after
            // the load is what this load added above earlier peaks.
            const long rssBefore = peakRssMb();
            const Preview refused = loadPreview(path, {});
            QCOMPARE(refused.error, path == unknownCodec ? tiffUnknownCompressionText : magickDeclaredTooLargeText);
            QVERIFY(refused.image.isNull());
            // The limit of 128 MB lies well below a 500 MB strip and below the 288 MB that 12,000
            // x 8,000 pixels take at three bytes each, so decoding either in full would exceed it.
            QVERIFY2(peakRssMb() - rssBefore < 128, qPrintable(QString::number(peakRssMb() - rssBefore)));
        }

        TiffFixture grey = tiffFixture(90, 70);
        grey.photometric = PHOTOMETRIC_MINISBLACK;
        grey.samplesPerPixel = 1;
        const QString path = dir.filePath("grey.tif");
        QCOMPARE(writeTiff(path, grey), QString());
        const Preview preview = loadPreview(path, {});
        QVERIFY2(preview.succeeded(), qPrintable(preview.error));
        // Qt's own reading of the file is the reference. At 90 x 70 nothing is scaled, so the
        // pixels must be equal.
        QCOMPARE(preview.image, QImage(path).convertToFormat(QImage::Format_RGBA8888));
        QCOMPARE(preview.note, tiffNote);
    }

    void hugeTiffsAreRenderedFromTheirTiles()
    {
        // Just over the pixels still mapped whole, and no more: the preview reads every pixel.
        QTemporaryDir dir;
        // This makes 300,030,000 pixels. Unlike the 90 x 70 grey TIFF, one of this size is not
        // passed on to Qt's reader: a layout the tile path does not take ends in an error.
        TiffFixture grey = tiffFixture(30000, 10001, COMPRESSION_NONE);
        grey.photometric = PHOTOMETRIC_MINISBLACK;
        grey.samplesPerPixel = 1;
        QCOMPARE(writeSparseTiff(dir.filePath("grey.tif"), grey), QString());
        QCOMPARE(loadPreview(dir.filePath("grey.tif"), {}).error,
                 QStringLiteral("超大 TIFF 分块读取未完成：格式布局暂不支持、文件损坏或读取已取消；原文件未改动。"));

        TiffFixture rgb = tiffFixture(30000, 10001, COMPRESSION_NONE);
        // Gives 40 strips in place of 626, each of about 23 MB when full.
        rgb.rowsPerStrip = 256;
        QCOMPARE(writeSparseTiff(dir.filePath("rgb.tif"), rgb), QString());
        const Preview preview = loadPreview(dir.filePath("rgb.tif"), {});
        QCOMPARE(preview.error, QString());
        QCOMPARE(preview.image.size(), QSize(2560, 853));
        QCOMPARE(preview.note, reducedTiffNote);
        QVERIFY(preview.rasterSource);
        // The much smaller raw.tif, also uncompressed, does get a full image. Here the tile source
        // alone serves the full size.
        QVERIFY(preview.fullImage.isNull());
    }

    void interruptionBeforeTheRead()
    {
        QTemporaryDir dir;
        const QString path = makeFixture(dir.path(), "plain.jpeg");
        Preview preview;
        // The worker waits for its own interruption flag before loading, so the request is certain
        // to be in place when loadPreview starts, however the threads are scheduled.
        std::unique_ptr<QThread> thread(QThread::create([&] {
            while (!QThread::currentThread()->isInterruptionRequested())
                QThread::msleep(1);
            preview = loadPreview(path, {});
        }));
        // The order matters: Qt ignores an interruption request made to a thread that is not
        // running.
        thread->start();
        thread->requestInterruption();
        // Also makes it sound to read preview below, since the worker that wrote it has finished.
        QVERIFY(thread->wait(zoravi::test::HangGuardMs));
        // The table loads this same JPEG without error, so the message can come only from the
        // interruption.
        QCOMPARE(preview.error, QStringLiteral("读取已取消；原文件未改动。"));
        QVERIFY(preview.image.isNull());
    }
};

// The .moc include after this is needed because a Q_OBJECT class is declared in a .cpp file, and
// it must follow the class definition.
ZORAVI_TEST_MAIN(LoadPreviewTest)
#include "tst_load_preview.moc"
