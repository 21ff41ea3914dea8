/*
 * Checks how image files and in-memory images become working images: which are refused and with
 * what text, and what the accepted ones look like. Most cases are tables: a slot ending in _data
 * writes real files and names the expected result, and the slot without that ending runs once per
 * row. The writing helpers return a path, or an empty string if writing failed, which the row's
 * test catches before loading. All rows of a table are built before its first one runs, and they
 * share one folder, so each needs a file name of its own.
 */
#include "recolor/working_image.h"
#include "recolor_files.h"
#include "support/icc_profiles.h"
#include "support/png_writer.h"
#include "support/temp_tree.h"
#include "support/test_main.h"
#include "support/tiff_writer.h"

#include <QColorSpace>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <tiffio.h>

using namespace zoravi;
using namespace zoravi::recolor;

namespace {

// Refusal by file name. It comes before any look at the content: a real GIF gets this text as
// .gif, but the format text when it is named .jpg.
const QString suffixText = QStringLiteral("请选择 PNG、JPG、BMP、WebP 或单页 8 位 TIFF。");
// Refusal by content, also given for a file that does not exist.
const QString formatText = QStringLiteral("实际文件格式不在换底色支持范围内。");
const QString unreadableTiffText = QStringLiteral("无法读取 TIFF。");
// Shared by three causes: more than one page, layer data and a sub-image.
const QString pagesText = QStringLiteral("此 TIFF 含多页或图层数据；换底色体验版暂不处理。");
const QString eightBitText = QStringLiteral("此 TIFF 不是 8 位 RGB/灰度；CMYK 与高位深素材暂不处理。");
// Also covers an RGB file with too few samples, not only one with extra channels.
const QString extraChannelText = QStringLiteral("此 TIFF 含无法保留的附加通道，已停止处理。");
const QString profileText = QStringLiteral("TIFF 色彩配置无法解析，已停止处理。");
// Stands both for an image over the limits and for one whose size cannot be determined.
const QString sizeText = QStringLiteral("文件尺寸超限、格式损坏或含多帧；未进行处理。");
const QString undecodableText = QStringLiteral("图片无法解码，原文件未改动。");
// Expected whenever the image carries a usable colour space, even if that is already sRGB.
const QString preparedNote = QStringLiteral("已准备 sRGB 工作图");
const QString unprofiledNote = QStringLiteral("未识别色彩配置，按 sRGB 处理");

// The common starting point of the TIFF rows. accepted_data() loads it unchanged, so a refusal in
// another row comes from the fields that row alters.
test::TiffFixture rgbTiff()
{
    test::TiffFixture fixture;
    fixture.width = 12;
    fixture.height = 9;
    return fixture;
}

}  // namespace

class WorkingImageTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir folder;

    QString path(const QString& name) const { return folder.filePath(name); }

    QString tiff(const QString& name, const test::TiffFixture& fixture) const
    {
        const QString file = path(name);
        const QString error = test::writeTiff(file, fixture);
        // The writer reports failure as a text; turning it into an empty path lets the row fail in
        // QVERIFY(!file.isEmpty()) and not with a misleading load error.
        return error.isEmpty() ? file : QString();
    }

    QString special(const QString& name, const test::SpecialTiff& spec) const
    {
        const QString file = path(name);
        const QString error = test::writeSpecialTiff(file, spec);
        return error.isEmpty() ? file : QString();
    }

    QString png(const QString& name, const test::PngFixture& fixture) const
    {
        const QString file = path(name);
        return test::writePng(file, fixture).isEmpty() ? file : QString();
    }

private slots:
    // Every refusal, each with a real file; the file is never changed.
    void refusals_data()
    {
        // Columns have to be declared before the first row is added, in the order in which the
        // rows stream their values.
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("error");

        QVERIFY(test::writeFile(path("image.gif"), test::tinyGif()));
        QTest::newRow("gif suffix") << path("image.gif") << suffixText;
        // Four bytes are enough, because the suffix already decides.
        QVERIFY(test::writeFile(path("layers.psd"), "8BPS"));
        QTest::newRow("psd suffix") << path("layers.psd") << suffixText;
        QVERIFY(test::writeFile(path("noext"), "x"));
        QTest::newRow("no suffix") << path("noext") << suffixText;
        QVERIFY(test::writeFile(path("disguised.jpg"), test::tinyGif()));
        QTest::newRow("gif named .jpg") << path("disguised.jpg") << formatText;
        QVERIFY(test::writeFile(path("text.png"), "not an image at all"));
        QTest::newRow("not an image") << path("text.png") << formatText;
        // This file is deliberately never written.
        QTest::newRow("missing file") << path("missing.png") << formatText;

        test::TiffFixture pages = rgbTiff();
        pages.pages = 2;
        QTest::newRow("two pages") << tiff("pages.tif", pages) << pagesText;
        test::SpecialTiff layered;
        // The length of 36 keeps the NUL that ends the 35-character signature; without it
        // QByteArray would stop before that byte.
        layered.layerData = QByteArray("Adobe Photoshop Document Data Block\0", 36) + QByteArray(64, 'L');
        QTest::newRow("layer data") << special("layers.tif", layered) << pagesText;
        test::SpecialTiff withSubImage;
        withSubImage.subImage = true;
        QTest::newRow("sub-image") << special("subifd.tif", withSubImage) << pagesText;

        test::TiffFixture deep = rgbTiff();
        deep.bitsPerSample = 16;
        QTest::newRow("16-bit") << tiff("deep.tif", deep) << eightBitText;
        test::TiffFixture cmyk = rgbTiff();
        cmyk.samplesPerPixel = 4;
        cmyk.photometric = PHOTOMETRIC_SEPARATED;
        cmyk.inkSet = INKSET_CMYK;
        // Even with a valid matching profile CMYK is refused, and with the same text as 16-bit
        // samples.
        cmyk.iccProfile = test::ghostscriptProfile(QStringLiteral("default_cmyk.icc"));
        QTest::newRow("CMYK with profile") << tiff("cmyk.tif", cmyk) << eightBitText;
        test::SpecialTiff palette;
        palette.photometric = PHOTOMETRIC_PALETTE;
        palette.colormap = true;
        QTest::newRow("palette") << special("palette.tif", palette) << eightBitText;
        // The content decides: a TIFF named .png still gets the TIFF checks.
        QTest::newRow("16-bit named .png") << tiff("deep-named.png", deep) << eightBitText;

        test::TiffFixture twoExtra = rgbTiff();
        // Three colour samples plus the two extra ones listed below.
        twoExtra.samplesPerPixel = 5;
        twoExtra.extraSamples = { EXTRASAMPLE_UNASSALPHA, EXTRASAMPLE_UNSPECIFIED };
        QTest::newRow("two extra channels") << tiff("two-extra.tif", twoExtra) << extraChannelText;
        test::TiffFixture unspecified = rgbTiff();
        unspecified.samplesPerPixel = 4;
        unspecified.extraSamples = { EXTRASAMPLE_UNSPECIFIED };
        QTest::newRow("unspecified extra channel") << tiff("unspecified.tif", unspecified) << extraChannelText;
        test::TiffFixture twoSamples = rgbTiff();
        // RGB needs three samples, so this file contradicts its own photometric tag.
        twoSamples.samplesPerPixel = 2;
        QTest::newRow("RGB with two samples") << tiff("two-samples.tif", twoSamples) << extraChannelText;

        test::TiffFixture badProfile = rgbTiff();
        // Present but not parseable. It must lead to a refusal, not to the fallback that treats
        // images without a profile as sRGB.
        badProfile.iccProfile = QByteArray(300, 'p');
        QTest::newRow("unreadable ICC profile") << tiff("bad-icc.tif", badProfile) << profileText;
        test::TiffFixture cmykProfile = rgbTiff();
        // This profile can be parsed, but it describes four inks and so does not fit RGB samples.
        cmykProfile.iccProfile = test::ghostscriptProfile(QStringLiteral("default_cmyk.icc"));
        QTest::newRow("CMYK profile on RGB") << tiff("cmyk-icc.tif", cmykProfile) << profileText;

        // Our checks read a missing Photometric tag as min-is-white and pass the file on; Qt's TIFF reader then
        // cannot tell its size.
        test::SpecialTiff noPhotometric;
        noPhotometric.photometric = -1;
        QTest::newRow("grey TIFF without Photometric") << special("no-photometric.tif", noPhotometric) << sizeText;

        // A valid little-endian TIFF signature followed by a directory offset of 0x7fffffff, far
        // beyond the 8-byte file. The content is thus recognised as TIFF, but opening it fails.
        // The explicit length keeps the NUL in the signature.
        QVERIFY(test::writeFile(path("broken.tif"), QByteArray("II*\0", 4) + QByteArray("\xff\xff\xff\x7f", 4)));
        QTest::newRow("TIFF header only") << path("broken.tif") << unreadableTiffText;

        test::PngFixture size;
        size.colorType = 0;
        size.width = 4000;
        // 4,000 x 4,001 is 16,004,000 pixels, one row over the limit of 16 million. The two rows
        // after it have few pixels and exceed only the side limit, once in each direction.
        size.height = 4001;
        QTest::newRow("4,000 x 4,001") << png("4000x4001.png", size) << sizeText;
        size.width = 20001;
        size.height = 1;
        QTest::newRow("20,001 x 1") << png("20001x1.png", size) << sizeText;
        size.width = 1;
        size.height = 20001;
        QTest::newRow("1 x 20,001") << png("1x20001.png", size) << sizeText;

        // A correct header whose image data is cut off.
        test::PngFixture truncated;
        truncated.width = 300;
        truncated.height = 300;
        const QString whole = png("whole.png", truncated);
        // The PNG signature and IHDR chunk take 33 bytes, so the first 120 still hold the size.
        // The size check passes and the failure comes from decoding.
        QVERIFY(test::writeFile(path("truncated.png"), test::fileBytes(whole).left(120)));
        QTest::newRow("truncated PNG") << path("truncated.png") << undecodableText;
    }

    void refusals()
    {
        QFETCH(QString, file);
        QFETCH(QString, error);
        QVERIFY(!file.isEmpty());
        // Read before loading, so the comparison at the end shows that a refusal leaves the file
        // as it was.
        const QByteArray before = test::fileBytes(file);
        // A null pointer means that the load has no cancel flag to watch.
        const WorkingImage loaded = loadWorkingImage(file, nullptr);
        QCOMPARE(loaded.error, error);
        QVERIFY(loaded.image.isNull());
        QCOMPARE(test::fileBytes(file), before);
    }

    void accepted_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QString>("note");

        QTest::newRow("RGB TIFF") << tiff("rgb.tif", rgbTiff()) << QSize(12, 9) << unprofiledNote;
        test::TiffFixture alpha = rgbTiff();
        alpha.samplesPerPixel = 4;
        alpha.extraSamples = { EXTRASAMPLE_UNASSALPHA };
        QTest::newRow("RGB TIFF with unassociated alpha") << tiff("alpha.tif", alpha) << QSize(12, 9) << unprofiledNote;
        // Replaces the previous kind of alpha in the same fixture; the path above is already
        // written and keeps its own content.
        alpha.extraSamples = { EXTRASAMPLE_ASSOCALPHA };
        QTest::newRow("RGB TIFF with associated alpha") << tiff("premultiplied.tif", alpha) << QSize(12, 9)
                                                         << unprofiledNote;
        test::TiffFixture grey = rgbTiff();
        grey.samplesPerPixel = 1;
        grey.photometric = PHOTOMETRIC_MINISBLACK;
        QTest::newRow("grey TIFF") << tiff("grey.tif", grey) << QSize(12, 9) << unprofiledNote;
        test::TiffFixture deflate = rgbTiff();
        deflate.compression = COMPRESSION_ADOBE_DEFLATE;
        // Nine rows at two per strip make five strips, the last with a single row.
        deflate.rowsPerStrip = 2;
        QTest::newRow("striped deflate TIFF") << tiff("deflate.tif", deflate) << QSize(12, 9) << unprofiledNote;
        test::TiffFixture profiled = rgbTiff();
        profiled.iccProfile = test::wideRgbProfile();
        QTest::newRow("TIFF with a wide-gamut profile") << tiff("wide.tif", profiled) << QSize(12, 9) << preparedNote;

        // The content decides: a PNG named .tif loads as a PNG and skips the TIFF checks.
        test::PngFixture plain;
        QTest::newRow("PNG named .tif") << png("png-named.tif", plain) << QSize(16, 16) << unprofiledNote;
        test::PngFixture srgb;
        srgb.srgbChunk = true;
        QTest::newRow("PNG with sRGB chunk") << png("srgb.png", srgb) << QSize(16, 16) << preparedNote;
        test::PngFixture greyAlpha;
        greyAlpha.colorType = 4;
        QTest::newRow("grey + alpha PNG, upper-case suffix") << png("grey-alpha.PNG", greyAlpha) << QSize(16, 16)
                                                             << unprofiledNote;
        test::PngFixture size;
        size.colorType = 0;
        size.width = 4000;
        size.height = 4000;
        // Exactly 16,000,000 pixels, so the limit itself is still allowed. 20,000 x 800 gives the
        // same product and reaches the side limit as well.
        QTest::newRow("4,000 x 4,000") << png("4000x4000.png", size) << QSize(4000, 4000) << unprofiledNote;
        size.width = 20000;
        size.height = 800;
        QTest::newRow("20,000 x 800") << png("20000x800.png", size) << QSize(20000, 800) << unprofiledNote;

        QImage photo(40, 30, QImage::Format_RGB32);
        photo.fill(qRgb(200, 120, 60));
        // The format is passed explicitly, so the content does not depend on how the file name is
        // read.
        QVERIFY(photo.save(path("photo.jpg"), "jpeg"));
        QTest::newRow("JPEG") << path("photo.jpg") << QSize(40, 30) << unprofiledNote;
        // Only the last suffix counts, and the expected name keeps both.
        QVERIFY(photo.save(path("photo.jpeg.bmp"), "bmp"));
        QTest::newRow("BMP") << path("photo.jpeg.bmp") << QSize(40, 30) << unprofiledNote;
        // Qt writes WebP through an image plugin; without it the save fails here and the table is
        // not completed.
        QVERIFY(photo.save(path("photo.webp"), "webp"));
        QTest::newRow("WebP") << path("photo.webp") << QSize(40, 30) << unprofiledNote;
    }

    void accepted()
    {
        QFETCH(QString, file);
        QFETCH(QSize, size);
        QFETCH(QString, note);
        QVERIFY(!file.isEmpty());
        const WorkingImage loaded = loadWorkingImage(file, nullptr);
        QCOMPARE(loaded.error, QString());
        QCOMPARE(loaded.image.size(), size);
        // The same pixel format and colour space are required whatever the source was: grey, RGB,
        // with alpha or with a profile.
        QCOMPARE(loaded.image.format(), QImage::Format_ARGB32);
        QCOMPARE(loaded.image.colorSpace(), QColorSpace(QColorSpace::SRgb));
        QCOMPARE(loaded.name, QFileInfo(file).fileName());
        QCOMPARE(loaded.note, note);
    }

    // Alpha survives, the profile's colours are converted to sRGB and the resolution travels along.
    void pixelsOfAProfiledTiff()
    {
        test::TiffFixture fixture = rgbTiff();
        fixture.samplesPerPixel = 4;
        fixture.extraSamples = { EXTRASAMPLE_UNASSALPHA };
        fixture.resolutionUnit = RESUNIT_INCH;
        fixture.xResolution = fixture.yResolution = 300;
        // Writes RGBA samples, four bytes per pixel. The first pixel of a row is fully transparent
        // and the others are half transparent, so both kinds can be checked in row 0.
        const auto fill = [](int, int, uint8_t* row, qsizetype size) {
            for (qsizetype i = 0; i < size; i += 4) {
                row[i] = 200;
                row[i + 1] = 40;
                row[i + 2] = 40;
                row[i + 3] = uint8_t(i == 0 ? 0 : 128);
            }
        };
        QCOMPARE(test::writeTiff(path("plain-alpha.tif"), fixture, fill), QString());
        // The second file has the same samples and differs only in its profile, so any difference
        // in colour comes from the conversion.
        fixture.iccProfile = test::wideRgbProfile();
        QCOMPARE(test::writeTiff(path("wide-alpha.tif"), fixture, fill), QString());

        const WorkingImage plain = loadWorkingImage(path("plain-alpha.tif"), nullptr);
        // Qt's TIFF reader premultiplies on the way, which may cost the colour a level.
        const QRgb half = plain.image.pixel(1, 0);
        QCOMPARE(qAlpha(half), 128);
        QVERIFY(qAbs(qRed(half) - 200) <= 1 && qAbs(qGreen(half) - 40) <= 1 && qAbs(qBlue(half) - 40) <= 1);
        QCOMPARE(qAlpha(plain.image.pixel(0, 0)), 0);
        // 300 dots per inch divided by 0.0254 metres per inch is 11,811.02, stored as 11811.
        QCOMPARE(plain.image.dotsPerMeterX(), 11811);
        QCOMPARE(plain.image.dotsPerMeterY(), 11811);

        const WorkingImage wide = loadWorkingImage(path("wide-alpha.tif"), nullptr);
        QCOMPARE(qAlpha(wide.image.pixel(1, 0)), 128);
        // A wide-gamut red lies outside sRGB: its red grows and green falls away.
        QVERIFY(qRed(wide.image.pixel(1, 0)) > 200);
        QVERIFY(qGreen(wide.image.pixel(1, 0)) < 40);
        QCOMPARE(wide.image.dotsPerMeterX(), 11811);
    }

    void cancelledBeforeDecoding()
    {
        test::PngFixture fixture;
        const QString file = png("cancel.png", fixture);
        // The flag is set before the call, so the result does not depend on timing.
        const std::atomic<bool> cancel { true };
        const WorkingImage loaded = loadWorkingImage(file, &cancel);
        QVERIFY(loaded.image.isNull());
        // Cancelling is not an error: the empty text together with the null image distinguishes it
        // from a refusal, which always brings a text.
        QVERIFY(loaded.error.isEmpty());
        QVERIFY(loaded.name.isEmpty());
        QVERIFY(loaded.note.isEmpty());
    }

    void prepare_data()
    {
        QTest::addColumn<QImage>("image");
        QTest::addColumn<QString>("error");
        const QString sizeError = QStringLiteral("换底色体验版最多处理 1600 万像素，且单边不超过 20000 像素。");
        const QString depthError = QStringLiteral("换底色体验版只处理 8 位 RGB/灰度图片。");
        // A null image is reported with the size text; it has no text of its own.
        QTest::newRow("null") << QImage() << sizeError;
        QTest::newRow("20,001 wide") << QImage(20001, 1, QImage::Format_Grayscale8) << sizeError;
        // One column more than 4,000 x 4,000; both sides are far below 20,000, so only the pixel
        // count can refuse it.
        QTest::newRow("16,004,000 pixels") << QImage(4001, 4000, QImage::Format_Grayscale8) << sizeError;
        QTest::newRow("20,000 x 800") << QImage(20000, 800, QImage::Format_Grayscale8) << QString();
        QTest::newRow("64-bit RGBA") << QImage(4, 4, QImage::Format_RGBA64) << depthError;
        // Grey alone is not enough: more than 8 bits per channel are refused here too, whereas a
        // palette image passes because its entries are 8-bit colours.
        QTest::newRow("16-bit grey") << QImage(4, 4, QImage::Format_Grayscale16) << depthError;
        QTest::newRow("indexed") << QImage(4, 4, QImage::Format_Indexed8) << QString();
        QTest::newRow("RGB888") << QImage(4, 4, QImage::Format_RGB888) << QString();
    }

    void prepare()
    {
        QFETCH(QImage, image);
        QFETCH(QString, error);
        // A new indexed image has no colour table. The single entry gives index 0, which the fill
        // below writes, a defined colour.
        if (image.format() == QImage::Format_Indexed8)
            image.setColorTable({ qRgb(1, 2, 3) });
        // QImage leaves new pixel memory uninitialised, so it is filled before use; for the null
        // image this does nothing.
        image.fill(0);
        const WorkingImage prepared = prepareWorkingImage(image, QStringLiteral("名字"));
        // The name is returned even with a refusal, unlike in a cancelled load.
        QCOMPARE(prepared.name, QStringLiteral("名字"));
        QCOMPARE(prepared.error, error);
        // Image and error exclude each other: exactly one of them is set.
        QCOMPARE(prepared.image.isNull(), !error.isEmpty());
        if (error.isEmpty()) {
            QCOMPARE(prepared.image.format(), QImage::Format_ARGB32);
            QCOMPARE(prepared.note, unprofiledNote);
        }
    }

    void prepareConvertsToSrgb()
    {
        QImage image(3, 2, QImage::Format_RGB888);
        image.fill(QColor(200, 40, 40));
        // Different values for the two directions, so that swapping them would be noticed.
        image.setDotsPerMeterX(5000);
        image.setDotsPerMeterY(6000);
        // setColorSpace only tags the image. The stored 200, 40, 40 stays and is now read as a
        // wide-gamut colour, which is why red has to rise when it is converted.
        image.setColorSpace(QColorSpace::fromIccProfile(test::wideRgbProfile()));
        // An unreadable profile would give an invalid colour space, and the case would then run
        // without a profile.
        QVERIFY(image.colorSpace().isValid());
        const WorkingImage prepared = prepareWorkingImage(image, QStringLiteral("wide"));
        QCOMPARE(prepared.note, preparedNote);
        QCOMPARE(prepared.image.colorSpace(), QColorSpace(QColorSpace::SRgb));
        QVERIFY(qRed(prepared.image.pixel(0, 0)) > 200);
        QCOMPARE(prepared.image.dotsPerMeterX(), 5000);
        QCOMPARE(prepared.image.dotsPerMeterY(), 6000);

        // The same numbers tagged as sRGB need no conversion, so the colour must come back
        // exactly, while the note still reports a known colour space.
        image.setColorSpace(QColorSpace(QColorSpace::SRgb));
        const WorkingImage srgb = prepareWorkingImage(image, QStringLiteral("srgb"));
        QCOMPARE(srgb.note, preparedNote);
        QCOMPARE(srgb.image.pixel(0, 0), qRgb(200, 40, 40));
    }
};

ZORAVI_TEST_GUILESS_MAIN(WorkingImageTest)
#include "tst_working_image.moc"
