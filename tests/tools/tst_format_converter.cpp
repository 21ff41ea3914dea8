// The format converter: every output format through Debian's real ImageMagick, read back (libtiff for TIFF tags);
// the JCH route through the real program; refusals before any process starts; and, with stand-in tools that
// record their arguments, sleep, fail or write the wrong size, time-outs, cancellation and a target that appears
// during the run. No case leaves a temporary folder behind.
#include "imaging/magick_input_check.h"
#include "imaging/magick_runner.h"
#include "support/build_paths.h"
#include "support/damaged_images.h"
#include "support/icc_profiles.h"
#include "support/jpeg_writer.h"
#include "support/jch_writer.h"
#include "support/magick_fakes.h"
#include "support/png_writer.h"
#include "support/test_main.h"
#include "support/tiff_writer.h"
#include "support/tone_files.h"
#include "tools/fabric_board_image_reader.h"
#include "tools/fabric_board_input.h"
#include "tools/format_converter.h"

#include <QColorSpace>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <tiffio.h>

#include <cstring>
#include <memory>

using namespace zoravi;


namespace {

struct Outcome {
    bool started = false;
    bool success = false;
    QString message;
    int emitted = 0;
};

// Runs one conversion to its end.
Outcome convert(FormatConverter& converter, const QString& source, const QString& target, const QString& format,
                QSize sourceSize, QSize outputSize = { -1, -1 }, int dpi = 0, bool freeProportions = true)
{
    QSignalSpy spy(&converter, &FormatConverter::completed);
    Outcome outcome;
    outcome.started = converter.start(source, target, format, sourceSize, outputSize, dpi, freeProportions);
    if (outcome.started && spy.isEmpty() && !spy.wait(zoravi::test::HangGuardMs))
        return outcome;
    outcome.emitted = int(spy.size());
    if (!spy.isEmpty()) {
        outcome.success = spy.first().at(0).toBool();
        outcome.message = spy.first().at(1).toString();
    }
    return outcome;
}

// An RGBA image whose left quarter is fully transparent, the rest a colour ramp.
QImage rampWithHole(int width, int height)
{
    QImage image(width, height, QImage::Format_RGBA8888);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x)
            image.setPixelColor(x, y, x < width / 4 ? QColor(0, 0, 0, 0) : QColor(x * 5 % 256, y * 7 % 256, 90));
    }
    return image;
}

struct TiffTags {
    bool read = false;
    uint16_t compression = 0;
    uint16_t photometric = 0;
    uint16_t samples = 0;
    uint16_t unit = 0;
    float xResolution = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};

TiffTags readTiffTags(const QString& path)
{
    TiffTags tags;
    TIFF* tiff = TIFFOpen(QFile::encodeName(path).constData(), "r");
    if (!tiff)
        return tags;
    tags.read = true;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &tags.width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &tags.height);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &tags.compression);
    TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &tags.photometric);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &tags.samples);
    TIFFGetField(tiff, TIFFTAG_RESOLUTIONUNIT, &tags.unit);
    TIFFGetField(tiff, TIFFTAG_XRESOLUTION, &tags.xResolution);
    TIFFClose(tiff);
    return tags;
}

int dotsPerInch(const QImage& image)
{
    return qRound(image.dotsPerMeterX() * 0.0254);
}

QString jpegColorspace(const QString& path)
{
    QByteArray output;
    const MagickCommand identify = magickIdentifyCommand({ "-format", "%[colorspace]", "JPEG:" + path });
    return runMagick(identify.program, identify.arguments, &output) ? QString::fromLatin1(output) : QString();
}

// Pixel values alike; the colour space tags ImageMagick writes do not matter here.
bool samePixels(const QImage& a, const QImage& b)
{
    if (a.size() != b.size())
        return false;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            if (a.pixelColor(x, y) != b.pixelColor(x, y))
                return false;
        }
    }
    return true;
}

QString writeScript(const QString& path, const QString& body)
{
    return FakeMagick::writeScript(path, body);
}

}  // namespace

class TestFormatConverter : public QObject {
    Q_OBJECT

private:
    QTemporaryDir scratch;  // TMPDIR of every conversion
    QTemporaryDir dir;
    QString path(const QString& name) const { return dir.filePath(name); }

    QStringList leftovers() const
    {
        return QDir(scratch.path()).entryList({ "zoravi-magick-*" }, QDir::AllEntries | QDir::Hidden);
    }

    // A stand-in convert that records its arguments, one per line, then runs body.
    std::unique_ptr<FakeMagick> recordingFake(const QString& body)
    {
        QFile::remove(path("args"));
        return std::make_unique<FakeMagick>(
            QStringLiteral("exit 1"), QStringLiteral("printf '%s\\n' \"$@\" > '%1'\n%2").arg(path("args"), body));
    }
    QStringList recordedArguments() const
    {
        QFile file(path("args"));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
    }

private slots:
    void initTestCase()
    {
        qputenv("TMPDIR", QFile::encodeName(scratch.path()));
        QVERIFY(rampWithHole(40, 30).save(path("ramp.png")));
        test::TiffFixture rgb;
        rgb.width = 40;
        rgb.height = 30;
        QCOMPARE(test::writeTiff(path("rgb.tif"), rgb), QString());
        test::TiffFixture cmyk = rgb;
        cmyk.samplesPerPixel = 4;
        cmyk.photometric = PHOTOMETRIC_SEPARATED;
        cmyk.inkSet = INKSET_CMYK;
        QCOMPARE(test::writeTiff(path("cmyk.tif"), cmyk), QString());
        test::PngFixture big;
        big.width = 1024;
        big.height = 768;
        QCOMPARE(test::writePng(path("big.png"), big), QString());
    }

    void cleanup()
    {
        QCOMPARE(leftovers(), QStringList());
        setConversionTimeLimitForTesting(600000);
        setJchHelperProgramForTesting(QString());
    }

    void formatHelpers()
    {
        const QStringList formats { "PNG", "JPG", "TIF", "WebP", "BMP", "ICO", "png", "WEBP", "TIFF", "" };
        const QStringList extensions { "png", "jpg", "tif", "webp", "bmp", "ico", "", "", "", "" };
        const QList<bool> dpi { true, true, true, false, true, false, false, false, false, false };
        for (qsizetype i = 0; i < formats.size(); ++i) {
            QCOMPARE(formatExtension(formats[i]), extensions[i]);
            QCOMPARE(formatSupportsDpi(formats[i]), dpi[i]);
        }
    }

    void everyFormatWithRealImageMagick_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("format");
        QTest::addColumn<QSize>("outputSize");
        QTest::addColumn<int>("dpi");
        QTest::addColumn<QSize>("expected");
        QTest::newRow("PNG") << "ramp.png" << "PNG" << QSize(-1, -1) << 150 << QSize(40, 30);
        QTest::newRow("JPG resized") << "ramp.png" << "JPG" << QSize(20, 15) << 300 << QSize(20, 15);
        QTest::newRow("TIF") << "rgb.tif" << "TIF" << QSize(-1, -1) << 300 << QSize(40, 30);
        QTest::newRow("CMYK TIF stays CMYK") << "cmyk.tif" << "TIF" << QSize(-1, -1) << 0 << QSize(40, 30);
        QTest::newRow("CMYK to JPG") << "cmyk.tif" << "JPG" << QSize(-1, -1) << 0 << QSize(40, 30);
        QTest::newRow("WebP lossless") << "ramp.png" << "WebP" << QSize(-1, -1) << 0 << QSize(40, 30);
        QTest::newRow("BMP") << "ramp.png" << "BMP" << QSize(-1, -1) << 300 << QSize(40, 30);
        QTest::newRow("ICO shrunk") << "big.png" << "ICO" << QSize(-1, -1) << 0 << QSize(256, 192);
        QTest::newRow("ICO custom") << "ramp.png" << "ICO" << QSize(32, 32) << 0 << QSize(32, 32);
    }

    void everyFormatWithRealImageMagick()
    {
        QFETCH(QString, source);
        QFETCH(QString, format);
        QFETCH(QSize, outputSize);
        QFETCH(int, dpi);
        QFETCH(QSize, expected);
        QVERIFY(!magickExecutable().isEmpty());
        const QString target = path(QString(QTest::currentDataTag()).replace(' ', '-') + '.' + formatExtension(format));
        FormatConverter converter;
        const QSize sourceSize = QImageReader(path(source)).size();
        const QByteArray sourceBytes = [&] {
            QFile file(path(source));
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        }();
        const Outcome outcome = convert(converter, path(source), target, format, sourceSize, outputSize, dpi);
        QVERIFY(outcome.started);
        QCOMPARE(outcome.emitted, 1);
        QCOMPARE(outcome.message, QStringLiteral("转换完成，已另存新文件。"));
        QVERIFY(outcome.success);
        QVERIFY(!converter.isRunning());

        QFile original(path(source));
        QVERIFY(original.open(QIODevice::ReadOnly));
        QCOMPARE(original.readAll(), sourceBytes);  // the source is untouched
        QCOMPARE(QDir(dir.path()).entryList({ ".*.part" }, QDir::Hidden | QDir::Files), QStringList());

        if (format == "TIF") {
            const TiffTags tags = readTiffTags(target);
            QVERIFY(tags.read);
            QCOMPARE(QSize(int(tags.width), int(tags.height)), expected);
            QCOMPARE(tags.compression, uint16_t(COMPRESSION_NONE));
            QCOMPARE(tags.photometric, uint16_t(source == "cmyk.tif" ? PHOTOMETRIC_SEPARATED : PHOTOMETRIC_RGB));
            QCOMPARE(tags.samples, uint16_t(source == "cmyk.tif" ? 4 : 3));
            if (dpi) {
                QCOMPARE(tags.unit, uint16_t(RESUNIT_INCH));
                QCOMPARE(qRound(tags.xResolution), dpi);
            }
            return;
        }
        const QImage image(target);
        QVERIFY(!image.isNull());
        QCOMPARE(image.size(), expected);
        if (dpi)
            QCOMPARE(dotsPerInch(image), dpi);
        if (format == "JPG" || format == "BMP") {
            QVERIFY(!image.hasAlphaChannel());
            if (source == "ramp.png") {  // transparency filled with white
                const QColor corner = image.pixelColor(0, 0);
                QVERIFY2(qMin(corner.red(), qMin(corner.green(), corner.blue())) >= 250, qPrintable(corner.name()));
            }
            if (format == "JPG")
                QCOMPARE(jpegColorspace(target), QStringLiteral("sRGB"));
        }
        if (format == "WebP")  // lossless (transparent pixels may lose their hidden colour)
            QVERIFY(samePixels(image.copy(10, 0, 30, 30), QImage(path(source)).copy(10, 0, 30, 30)));
        if (format == "PNG")
            QVERIFY(samePixels(image, QImage(path(source))));
    }

    // "Keep the source's resolution" keeps a sane one and replaces one no print could have with the default.
    void sourceResolutionKeptOnlyWhenSane_data()
    {
        QTest::addColumn<double>("recorded");
        QTest::addColumn<int>("written");
        QTest::newRow("1 in 65536 ppi") << 1.0 / 65536 << 72;
        QTest::newRow("a million ppi") << 1e6 << 72;
        QTest::newRow("200 ppi") << 200.0 << 200;
    }
    void sourceResolutionKeptOnlyWhenSane()
    {
        QFETCH(double, recorded);
        QFETCH(int, written);
        test::TiffFixture fixture;
        fixture.width = 40;
        fixture.height = 30;
        fixture.resolutionUnit = RESUNIT_INCH;
        fixture.xResolution = recorded;
        fixture.yResolution = recorded;
        const QString source = path(QStringLiteral("resolution-%1.tif").arg(QTest::currentDataTag()));
        QCOMPARE(test::writeTiff(source, fixture), QString());
        const QString target = path(QStringLiteral("resolution-%1-out.tif").arg(QTest::currentDataTag()));
        FormatConverter converter;
        const Outcome outcome = convert(converter, source, target, "TIF", QSize(40, 30), QSize(-1, -1), 0);
        QVERIFY(outcome.success);
        const TiffTags tags = readTiffTags(target);
        QVERIFY(tags.read);
        QCOMPARE(tags.unit, uint16_t(RESUNIT_INCH));
        QCOMPARE(qRound(tags.xResolution), written);
    }

    void cmykSourcesConvertWithTheirEmbeddedProfile_data()
    {
        QTest::addColumn<QString>("format");
        QTest::newRow("JPG") << "JPG";
        QTest::newRow("PNG") << "PNG";
        QTest::newRow("BMP") << "BMP";
        QTest::newRow("WebP") << "WebP";
    }

    void cmykSourcesConvertWithTheirEmbeddedProfile()
    {
        QFETCH(QString, format);
        const QByteArray profile = test::ghostscriptProfile("default_cmyk.icc");
        if (profile.isEmpty())
            QSKIP("Ghostscript's CMYK profile is not installed");
        const test::CmykInk ink = test::cmykInkFor(profile, qRgb(82, 161, 102));
        const QRgb reference = test::srgbOfInk(profile, ink);
        test::TiffFixture f;
        f.width = 24;
        f.height = 16;
        f.samplesPerPixel = 4;
        f.bitsPerSample = 16;
        f.photometric = PHOTOMETRIC_SEPARATED;
        f.inkSet = INKSET_CMYK;
        f.iccProfile = profile;
        QCOMPARE(test::writeTiff(path("green.tif"), f,
                                 [&](int, int, uint8_t* row, qsizetype size) {
                                     for (qsizetype at = 0; at + 8 <= size; at += 8)
                                         std::memcpy(row + at, ink.data(), 8);
                                 }),
                 QString());
        const QString target = path("green." + formatExtension(format));
        FormatConverter converter;
        const Outcome outcome = convert(converter, path("green.tif"), target, format, QSize(24, 16));
        QVERIFY2(outcome.success, qPrintable(outcome.message));
        QImage image(target);
        QVERIFY(!image.isNull());
        if (image.colorSpace().isValid())
            image.convertToColorSpace(QColorSpace::SRgb);
        // JPEG's own rounding and chroma loss on a flat colour stay within a few levels.
        const int tolerance = format == "JPG" ? 4 : 2;
        const QRgb got = image.pixel(12, 8);
        QVERIFY2(qAbs(qRed(got) - qRed(reference)) <= tolerance && qAbs(qGreen(got) - qGreen(reference)) <= tolerance
                     && qAbs(qBlue(got) - qBlue(reference)) <= tolerance,
                 qPrintable(QStringLiteral("%1 against %2").arg(got, 0, 16).arg(reference, 0, 16)));
        QFile::remove(target);
        QFile::remove(path("green.tif"));
    }

    void hostileSourcesAreRefusedBeforeTheRun()
    {
        // A 16 x 16 JPEG whose header claims 16,000 x 10,000: no process starts, the source stays as it was.
        QByteArray bytes = test::encodeJpeg(test::JpegFixture {});
        const qsizetype frame = bytes.indexOf(QByteArray("\xff\xc0", 2));
        QVERIFY(frame > 0);
        bytes[frame + 5] = char(10000 >> 8);
        bytes[frame + 6] = char(10000 & 0xff);
        bytes[frame + 7] = char(16000 >> 8);
        bytes[frame + 8] = char(16000 & 0xff);
        QFile file(path("claim.jpg"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        file.close();
        auto fake = recordingFake("exit 0");
        FormatConverter converter;
        const Outcome outcome = convert(converter, path("claim.jpg"), path("claim.png"), "PNG", QSize(16000, 10000));
        QVERIFY(!outcome.started);
        QCOMPARE(outcome.message, magickDeclaredTooLargeText);
        QCOMPARE(recordedArguments(), QStringList());
        QVERIFY(!QFileInfo::exists(path("claim.png")));
        QFile::remove(path("claim.jpg"));
    }

    // ImageMagick converts a JPEG or a PSD cut short without an error, grey where the data ran out; the converter's
    // own check beside it refuses the source, by name and with the reason, and delivers nothing.
    void sourcesCutShortAreRefused_data()
    {
        QTest::addColumn<test::ToneFile>("kind");
        QTest::addColumn<QString>("format");
        QTest::addColumn<QString>("reason");
        const auto cut = [](const char* format) {
            return QStringLiteral("%1 的数据在图像结束前中断，文件可能不完整或已损坏；未解码；原文件未改动。")
                .arg(QLatin1String(format));
        };
        QTest::newRow("JPEG to PNG") << test::ToneFile::Jpeg << "PNG" << cut("JPEG");
        QTest::newRow("progressive JPEG to TIF") << test::ToneFile::ProgressiveJpeg << "TIF" << cut("JPEG");
        QTest::newRow("CMYK JPEG to JPG") << test::ToneFile::CmykJpeg << "JPG" << cut("JPEG");
        QTest::newRow("PNG to JPG") << test::ToneFile::Png << "JPG" << cut("PNG");
        QTest::newRow("16-bit CMYK TIFF, 128-row strips, to PNG")
            << test::ToneFile::TiffCmyk16Bit128Rows << "PNG"
            << QStringLiteral("TIFF 的数据块超出了文件末尾，文件可能不完整或已损坏；未解码；原文件未改动。");
        QTest::newRow("PSD to PNG") << test::ToneFile::Psd << "PNG" << cut("PSD");
    }

    void sourcesCutShortAreRefused()
    {
        QFETCH(test::ToneFile, kind);
        QFETCH(QString, format);
        QFETCH(QString, reason);
        if (magickExecutable().isEmpty())
            QSKIP("ImageMagick is not installed");
        const QString source = path(QStringLiteral("截断.") + test::toneFileSuffix(kind));
        QCOMPARE(test::writeToneFile(source, kind), QString());
        QVERIFY(test::cutShort(source));
        const QString target = path(QStringLiteral("截断-%1_转换.").arg(QTest::currentDataTag()) + formatExtension(format));
        FormatConverter converter;
        QSignalSpy completed(&converter, &FormatConverter::completed);
        const Outcome outcome = convert(converter, source, target, format, QSize(600, 400));
        QVERIFY(outcome.started);
        QVERIFY(!outcome.success);
        QCOMPARE(outcome.message, QStringLiteral("无法读取 %1：%2").arg(QFileInfo(source).fileName(), reason));
        QVERIFY(!QFileInfo::exists(target));
        QVERIFY(!converter.isRunning());
        QTest::qWait(100);
        QCOMPARE(completed.size(), 1);
        QFile::remove(source);
        QFile::remove(target);
    }

    // Every case of the damaged corpus: nothing delivered, and the reason is ours, by name, where ImageMagick would
    // have gone on with grey, repeated or dark rows.
    void damagedSourcesAreRefused_data()
    {
        QTest::addColumn<QString>("name");
        for (const QString& name : test::damagedImageNames())
            QTest::newRow(qPrintable(name)) << name;
    }

    void damagedSourcesAreRefused()
    {
        QFETCH(QString, name);
        if (magickExecutable().isEmpty())
            QSKIP("ImageMagick is not installed");
        const QString source = path(name);
        QCOMPARE(test::writeDamagedImage(source), QString());
        const QString target = path(QStringLiteral("damaged-out.png"));
        FormatConverter converter;
        const Outcome outcome = convert(converter, source, target, "PNG", QSize(600, 400));
        QVERIFY2(!outcome.success, qPrintable(name));
        QVERIFY(!outcome.message.isEmpty());
        QVERIFY(!QFileInfo::exists(target));
        QFile::remove(source);
    }

    // A JPEG closed early but properly: its structure looks whole, libjpeg reports the lost scan data.
    void damagedJpegIsRefused()
    {
        if (magickExecutable().isEmpty())
            QSKIP("ImageMagick is not installed");
        const QString source = path("closed.jpg");
        QCOMPARE(test::writeToneFile(source, test::ToneFile::Jpeg), QString());
        QFile file(source);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QByteArray bytes = file.read(file.size() / 2);
        if (bytes.endsWith('\xff'))
            bytes.chop(1);
        QVERIFY(file.resize(bytes.size()) && file.seek(bytes.size()) && file.write("\xff\xd9", 2) == 2);
        file.close();
        FormatConverter converter;
        const Outcome outcome = convert(converter, source, path("closed.png"), "PNG", QSize(600, 400));
        QVERIFY(!outcome.success);
        QCOMPARE(outcome.message,
                 QStringLiteral("无法读取 closed.jpg：JPEG 的图像数据中途缺失或损坏，文件可能不完整或已损坏；未解码；"
                                "原文件未改动。"));
        QVERIFY(!QFileInfo::exists(path("closed.png")));
        QFile::remove(source);
    }

    // The PNG the converter writes from a 16-bit TIFF keeps 16 bits a sample, and the fabric board takes it.
    void sixteenBitPngOutputMakesABoardSource()
    {
        if (magickExecutable().isEmpty())
            QSKIP("ImageMagick is not installed");
        const QString source = path("deep.tif");
        QCOMPARE(test::writeToneFile(source, test::ToneFile::TiffCmyk16Bit128Rows), QString());
        const QString target = path("deep_转换.png");
        FormatConverter converter;
        const Outcome outcome = convert(converter, source, target, "PNG", QSize(600, 400));
        QVERIFY2(outcome.success, qPrintable(outcome.message));
        QImageReader reader(target);
        const QImage image = reader.read();
        QVERIFY(image.depth() > 32 || image.format() == QImage::Format_Grayscale16);
        FabricBoardInput input;
        input.path = target;
        QTemporaryDir pixels;
        QCOMPARE(readFabricBoardImage(input, pixels.path(), nullptr), QString());
        QCOMPARE(QSize(input.width, input.height), QSize(600, 400));
        QCOMPARE(input.channels, 3);
        const QColor expected = image.pixelColor(123, 77).toRgb();
        const uint8_t* row = input.row(77);
        QVERIFY(row);
        QVERIFY(qAbs(row[123 * 3] - expected.red()) <= 1 && qAbs(row[123 * 3 + 2] - expected.blue()) <= 1);
        QFile::remove(source);
        QFile::remove(target);
    }

    void conversionLimitsAreNotCappedByThePolicy()
    {
        QByteArray resources;
        FormatConverter converter;
        auto fake = recordingFake("cp '" + path("ramp.png") + "' \"$out\"");
        QVERIFY(convert(converter, path("ramp.png"), path("limits.png"), "PNG", QSize(40, 30)).success);
        QFile::remove(path("limits.png"));
        const QStringList limits = recordedArguments().mid(0, 12);
        fake.reset();
        QVERIFY(runMagick(magickExecutable(), limits + QStringList { "-list", "resource" }, &resources));
        for (const char* line : { "Memory: 512MiB", "Map: 1GiB", "Disk: 6GiB", "Thread: 2" })
            QVERIFY2(resources.simplified().contains(line), line);
    }

    void postscriptSourcesStayRefusedByThePolicy()
    {
        // Illustrator and EPS files would need ImageMagick's PostScript and PDF coders, which our policy keeps denied.
        for (const char* name : { "drawing.ai", "drawing.eps" }) {
            QFile file(path(name));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("%!PS-Adobe-3.0\n%%BoundingBox: 0 0 10 10\nshowpage\n");
            file.close();
            FormatConverter converter;
            const Outcome outcome = convert(converter, path(name), path(QString(name) + ".png"), "PNG", QSize(10, 10));
            QVERIFY(outcome.started);
            QCOMPARE(outcome.message, QStringLiteral("转换失败或超过可用资源；原文件未改动。"));
        }
    }

    void jchRouteThroughTheProgram()
    {
        setJchHelperProgramForTesting(zoravi::test::programPath());
        test::JchFixture fixture;
        fixture.layers = { test::JchLayerFixture {} };
        fixture.layers[0].paletteCount = 256;
        fixture.layers[0].palette = [](int index) { return QColor(index, 255 - index, 128); };
        fixture.layers[0].pixel = [](int x, int y) { return uchar((x * 3 + y) % 256); };
        QCOMPARE(test::writeJch(path("design.JCH"), fixture), QString());
        FormatConverter converter;

        Outcome outcome = convert(converter, path("design.JCH"), path("design.png"), "PNG", QSize(64, 48));
        QCOMPARE(outcome.message, QStringLiteral("转换完成，已另存新文件。"));
        QCOMPARE(QImage(path("design.png")).size(), QSize(64, 48));

        // The file no longer has the size the caller read.
        outcome = convert(converter, path("design.JCH"), path("changed.png"), "PNG", QSize(65, 48));
        QCOMPARE(outcome.message, QStringLiteral("JCH 原图尺寸发生变化，请重新打开后转换；原文件未改动。"));
        QVERIFY(!QFileInfo::exists(path("changed.png")));

        // The helper's own reason reaches the user.
        QFile broken(path("broken.jch"));
        QVERIFY(broken.open(QIODevice::WriteOnly));
        broken.write(QByteArray(600, 'x'));
        broken.close();
        QCOMPARE(QProcess::execute(zoravi::test::programPath(),
                                   { "--decode-jch", path("broken.jch"), path("oracle.png") }),
                 1);
        QFile reason(path("oracle.png.error"));
        QVERIFY(reason.open(QIODevice::ReadOnly));
        const QString expected = QString::fromUtf8(reason.readAll()) + QStringLiteral("；原文件未改动。");
        outcome = convert(converter, path("broken.jch"), path("broken.png"), "PNG", QSize(64, 48));
        QVERIFY(!outcome.success);
        QCOMPARE(outcome.message, expected);
    }

    void helperRunsWithoutADisplay()
    {
        const QString helper = writeScript(path("env-helper"),
                                           QStringLiteral("env > '%1'\nexit 1").arg(path("helper-env")));
        setJchHelperProgramForTesting(helper);
        qputenv("DISPLAY", ":77");
        FormatConverter converter;
        QFile::remove(path("x.jch"));
        QVERIFY(QFile::copy(path("ramp.png"), path("x.jch")));
        const Outcome outcome = convert(converter, path("x.jch"), path("x.png"), "PNG", QSize(40, 30));
        qunsetenv("DISPLAY");
        QCOMPARE(outcome.message, QStringLiteral("转换失败或超过可用资源；原文件未改动。"));
        QFile env(path("helper-env"));
        QVERIFY(env.open(QIODevice::ReadOnly));
        const QByteArray lines = env.readAll();
        QVERIFY(!lines.contains("DISPLAY=:77"));
        QVERIFY(lines.contains("QT_QPA_PLATFORM=offscreen"));
    }

    void refusalsBeforeAnyProcess_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("format");
        QTest::addColumn<QSize>("sourceSize");
        QTest::addColumn<QSize>("outputSize");
        QTest::addColumn<int>("dpi");
        QTest::addColumn<bool>("freeProportions");
        QTest::addColumn<QString>("message");
        const QString dpi = "此格式不支持所选 DPI，请选择默认分辨率；原文件未改动。";
        const QString size = "自定义尺寸超出范围或不符合比例设置；ICO 最大 256 像素。";
        const QString target = "请选择未占用的目标文件，并保持扩展名与所选格式一致；原文件未改动。";
        const QSize keep(-1, -1);
        const QSize s(40, 30);
        QTest::newRow("dpi -1") << "ramp.png" << "o.png" << "PNG" << s << keep << -1 << true << dpi;
        QTest::newRow("dpi 9601") << "ramp.png" << "o.png" << "PNG" << s << keep << 9601 << true << dpi;
        QTest::newRow("dpi for WebP") << "ramp.png" << "o.webp" << "WebP" << s << keep << 300 << true << dpi;
        QTest::newRow("dpi for ICO") << "ramp.png" << "o.ico" << "ICO" << s << keep << 72 << true << dpi;
        QTest::newRow("one side kept") << "ramp.png" << "o.png" << "PNG" << s << QSize(-1, 30) << 0 << true << size;
        QTest::newRow("side too long") << "ramp.png" << "o.png" << "PNG" << s << QSize(200001, 1) << 0 << true << size;
        QTest::newRow("one pixel too many") << "ramp.png" << "o.png" << "PNG" << s << QSize(20000, 10001) << 0 << true << size;
        QTest::newRow("ICO over 256") << "ramp.png" << "o.ico" << "ICO" << s << QSize(300, 300) << 0 << true << size;
        QTest::newRow("out of proportion") << "ramp.png" << "o.png" << "PNG" << s << QSize(40, 40) << 0 << false << size;
        QTest::newRow("unknown format") << "ramp.png" << "o.gif" << "GIF" << s << keep << 0 << true << target;
        QTest::newRow("no source size") << "ramp.png" << "o.png" << "PNG" << QSize(-1, 30) << keep << 0 << true << target;
        QTest::newRow("wrong suffix") << "ramp.png" << "o.png" << "JPG" << s << keep << 0 << true << target;
        QTest::newRow("no suffix") << "ramp.png" << "o" << "PNG" << s << keep << 0 << true << target;
        QTest::newRow("missing source") << "none.png" << "o.png" << "PNG" << s << keep << 0 << true << target;
        QTest::newRow("folder as source") << "sub.png" << "o.png" << "PNG" << s << keep << 0 << true << target;
        QTest::newRow("unreadable suffix") << "notes.txt" << "o.png" << "PNG" << s << keep << 0 << true << target;
        QTest::newRow("existing target") << "ramp.png" << "taken.png" << "PNG" << s << keep << 0 << true << target;
        QTest::newRow("dangling link") << "ramp.png" << "dangling.png" << "PNG" << s << keep << 0 << true << target;
        QTest::newRow("source as target") << "ramp.png" << "ramp.png" << "PNG" << s << keep << 0 << true << target;
    }

    void refusalsBeforeAnyProcess()
    {
        QFETCH(QString, source);
        QFETCH(QString, target);
        QFETCH(QString, format);
        QFETCH(QSize, sourceSize);
        QFETCH(QSize, outputSize);
        QFETCH(int, dpi);
        QFETCH(bool, freeProportions);
        QFETCH(QString, message);
        QDir(dir.path()).mkpath("sub.png");
        QFile(path("notes.txt")).open(QIODevice::WriteOnly);
        QFile(path("taken.png")).open(QIODevice::WriteOnly);
        QFile::link(path("nowhere/x.png"), path("dangling.png"));
        auto fake = recordingFake("exit 0");
        FormatConverter converter;
        QSignalSpy spy(&converter, &FormatConverter::completed);
        QVERIFY(!converter.start(path(source), path(target), format, sourceSize, outputSize, dpi, freeProportions));
        QCOMPARE(spy.size(), 1);  // emitted before start returned
        QCOMPARE(spy.first().at(0).toBool(), false);
        QCOMPARE(spy.first().at(1).toString(), message);
        QVERIFY(!converter.isRunning());
        QVERIFY(!QFileInfo::exists(path("args")));
    }

    void acceptedEdgesOfTheChecks_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("format");
        QTest::addColumn<QSize>("outputSize");
        QTest::addColumn<int>("dpi");
        QTest::newRow("jpeg suffix") << "a.jpeg" << "JPG" << QSize(-1, -1) << 0;
        QTest::newRow("upper-case suffix") << "b.JPG" << "JPG" << QSize(-1, -1) << 0;
        QTest::newRow("dpi 9600") << "c.png" << "PNG" << QSize(-1, -1) << 9600;
        QTest::newRow("exactly 200 million") << "d.png" << "PNG" << QSize(20000, 10000) << 0;
    }

    void acceptedEdgesOfTheChecks()
    {
        QFETCH(QString, target);
        QFETCH(QString, format);
        QFETCH(QSize, outputSize);
        QFETCH(int, dpi);
        auto fake = recordingFake("exit 3");
        FormatConverter converter;
        const Outcome outcome = convert(converter, path("ramp.png"), path(target), format, QSize(40, 30), outputSize, dpi);
        QVERIFY(outcome.started);
        QCOMPARE(outcome.message, QStringLiteral("转换失败或超过可用资源；原文件未改动。"));
        QVERIFY(!recordedArguments().isEmpty());
        QVERIFY(!QFileInfo::exists(path(target)));
    }

    void argumentListOfTheWorkedExample()
    {
        test::TiffFixture tiny;
        QCOMPARE(test::writeTiff(path("my [poster]*.tif"), tiny), QString());
        auto fake = recordingFake(QStringLiteral("in=${13#TIFF:}; readlink \"${in%%?0?}\" > '%1'; exit 3").arg(path("link")));
        FormatConverter converter;
        convert(converter, path("my [poster]*.tif"), path("poster.jpg"), "JPG", QSize(4000, 3000), QSize(2000, 1500), 300);
        const QStringList arguments = recordedArguments();
        QCOMPARE(arguments, converter.arguments());
        QCOMPARE(arguments.size(), 34);
        QCOMPARE(arguments.mid(0, 12), QStringList({ "-limit", "memory", "512MiB", "-limit", "map", "1GiB", "-limit",
                                                     "disk", "6GiB", "-limit", "thread", "2" }));
        // The user's file name never reaches ImageMagick: a link with a fixed name behind a pinned coder.
        QVERIFY(arguments[12].startsWith("TIFF:" + scratch.path() + "/zoravi-magick-"));
        QVERIFY(arguments[12].endsWith("/source[0]"));
        QFile link(path("link"));
        QVERIFY(link.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(link.readAll().trimmed()), path("my [poster]*.tif"));
        QCOMPARE(arguments.mid(13, 20),
                 QStringList({ "-filter", "Lanczos", "-resize", "2000x1500!", "-units", "PixelsPerInch", "-density",
                               "300", "-background", "white", "-alpha", "background", "-alpha", "off", "-colorspace",
                               "sRGB", "-depth", "8", "-quality", "95" }));
        QVERIFY(arguments[33].startsWith("JPEG:" + scratch.path() + "/zoravi-magick-"));
        QVERIFY(arguments[33].endsWith("/converted.jpg"));
    }

    void optionsPerFormat_data()
    {
        QTest::addColumn<QString>("format");
        QTest::addColumn<QSize>("outputSize");
        QTest::addColumn<QStringList>("tail");
        QTest::newRow("PNG same size") << "PNG" << QSize(40, 30) << QStringList { "PNG:" };
        QTest::newRow("TIF") << "TIF" << QSize(-1, -1) << QStringList { "-compress", "None", "TIFF:" };
        QTest::newRow("WebP") << "WebP" << QSize(-1, -1) << QStringList { "-define", "webp:lossless=true", "WEBP:" };
        QTest::newRow("BMP") << "BMP" << QSize(-1, -1)
                             << QStringList { "-background", "white", "-alpha", "background", "-alpha", "off",
                                              "-colorspace", "sRGB", "-depth", "8", "BMP3:" };
        QTest::newRow("ICO kept") << "ICO" << QSize(-1, -1)
                                  << QStringList { "-resize", "256x256>", "-colorspace", "sRGB", "-depth", "8", "ICO:" };
        QTest::newRow("ICO sized") << "ICO" << QSize(16, 16)
                                   << QStringList { "-filter", "Lanczos", "-resize", "16x16!", "-colorspace", "sRGB",
                                                    "-depth", "8", "ICO:" };
    }

    void optionsPerFormat()
    {
        QFETCH(QString, format);
        QFETCH(QSize, outputSize);
        QFETCH(QStringList, tail);
        auto fake = recordingFake("exit 3");
        FormatConverter converter;
        convert(converter, path("ramp.png"), path("opt." + formatExtension(format)), format, QSize(40, 30), outputSize);
        QStringList arguments = recordedArguments().mid(13);
        QVERIFY(!arguments.isEmpty());
        arguments.last() = arguments.last().section(':', 0, 0) + ':';
        QCOMPARE(arguments, tail);
    }

    void failuresAfterTheLaunch_data()
    {
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("message");
        QTest::newRow("non-zero exit") << "exit 3" << "转换失败或超过可用资源；原文件未改动。";
        QTest::newRow("crash") << "kill -SEGV $$" << "转换失败或超过可用资源；原文件未改动。";
        QTest::newRow("nothing written") << "exit 0" << "转换结果未通过尺寸检查；原文件未改动。";
        QTest::newRow("empty output") << ": > \"$out\"" << "转换结果未通过尺寸检查；原文件未改动。";
        QTest::newRow("wrong size") << "cp '%big' \"$out\"" << "转换结果未通过尺寸检查；原文件未改动。";
        QTest::newRow("not an image") << "echo hello > \"$out\"" << "转换结果未通过尺寸检查；原文件未改动。";
        QTest::newRow("target appears meanwhile") << "cp '%ramp' \"$out\"; echo theirs > '%target'"
                                                  << "目标文件已存在，请选择其他文件名；原文件未改动。";
    }

    void failuresAfterTheLaunch()
    {
        QFETCH(QString, body);
        QFETCH(QString, message);
        const QString target = path("late.png");
        QFile::remove(target);
        body.replace("%big", path("big.png")).replace("%ramp", path("ramp.png")).replace("%target", target);
        auto fake = recordingFake(body);
        FormatConverter converter;
        const Outcome outcome = convert(converter, path("ramp.png"), target, "PNG", QSize(40, 30));
        QVERIFY(outcome.started);
        QCOMPARE(outcome.emitted, 1);
        QCOMPARE(outcome.message, message);
        if (QFileInfo::exists(target)) {
            QFile theirs(target);
            QVERIFY(theirs.open(QIODevice::ReadOnly));
            QCOMPARE(theirs.readAll(), QByteArray("theirs\n"));  // the other program's file stays as it was
        }
    }

    void placedAcrossFileSystems()
    {
        if (!QFileInfo(QStringLiteral("/dev/shm")).isWritable())
            QSKIP("no tmpfs at /dev/shm");
        QTemporaryDir shm(QStringLiteral("/dev/shm/zoravi-test-XXXXXX"));
        QVERIFY(shm.isValid());
        qputenv("TMPDIR", QFile::encodeName(shm.path()));
        FormatConverter converter;
        const Outcome outcome = convert(converter, path("ramp.png"), path("across.png"), "PNG", QSize(40, 30));
        qputenv("TMPDIR", QFile::encodeName(scratch.path()));
        QCOMPARE(outcome.message, QStringLiteral("转换完成，已另存新文件。"));
        QCOMPARE(QImage(path("across.png")).size(), QSize(40, 30));
        QCOMPARE(QDir(dir.path()).entryList({ ".*.part" }, QDir::Hidden | QDir::Files), QStringList());
        QCOMPARE(QDir(shm.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
    }

    void missingOrBrokenTool()
    {
        FormatConverter converter;
        setMagickProgramsForTesting(MagickPrograms { path("no-such-convert"), path("no-such-identify"), false });
        Outcome outcome = convert(converter, path("ramp.png"), path("t1.png"), "PNG", QSize(40, 30));
        QVERIFY(!outcome.started);
        QCOMPARE(outcome.message, QStringLiteral("转换组件未安装；原文件未改动。"));

        // A file that cannot be executed, even by root.
        QFile notProgram(path("not-a-program"));
        QVERIFY(notProgram.open(QIODevice::WriteOnly));
        notProgram.write("#!/bin/sh\nexit 0\n");
        notProgram.close();
        setMagickProgramsForTesting(MagickPrograms { notProgram.fileName(), notProgram.fileName(), false });
        outcome = convert(converter, path("ramp.png"), path("t2.png"), "PNG", QSize(40, 30));
        setMagickProgramsForTesting(std::nullopt);
        QCOMPARE(outcome.message, QStringLiteral("转换组件无法启动；原文件未改动。"));
        QCOMPARE(outcome.emitted, 1);
    }

    void timeLimitPerChildRun()
    {
        setConversionTimeLimitForTesting(300);
        auto fake = recordingFake("exec sleep 30");
        FormatConverter converter;
        Outcome outcome = convert(converter, path("ramp.png"), path("slow.png"), "PNG", QSize(40, 30));
        QCOMPARE(outcome.message, QStringLiteral("转换超时；原文件未改动。"));

        // Each of the two runs of a JCH conversion has its own limit: together they take longer than one limit,
        // each alone leaves a wide margin for starting a process on a loaded machine.
        setConversionTimeLimitForTesting(12000);
        setJchHelperProgramForTesting(writeScript(path("slow-helper"),
                                                  QStringLiteral("sleep 7; cp '%1' \"$3\"").arg(path("ramp.png"))));
        fake.reset();  // one stand-in at a time
        fake = recordingFake("sleep 7; cp '" + path("ramp.png") + "' \"$out\"");
        QFile::remove(path("slow.jch"));
        QVERIFY(QFile::copy(path("ramp.png"), path("slow.jch")));
        outcome = convert(converter, path("slow.jch"), path("slow-jch.png"), "PNG", QSize(40, 30));
        QCOMPARE(outcome.message, QStringLiteral("转换完成，已另存新文件。"));
        const QStringList arguments = recordedArguments();
        QCOMPARE(arguments.size(), 14);
        QVERIFY(arguments[12].startsWith("PNG:"));
        QVERIFY(arguments[12].endsWith("/jch-original.png[0]"));
    }

    void cancelAndRestart()
    {
        setJchHelperProgramForTesting(writeScript(path("hanging-helper"), "exec sleep 30"));
        QFile::remove(path("c.jch"));
        QVERIFY(QFile::copy(path("ramp.png"), path("c.jch")));
        FormatConverter converter;
        QSignalSpy spy(&converter, &FormatConverter::completed);
        QVERIFY(converter.start(path("c.jch"), path("c.png"), "PNG", QSize(40, 30), QSize(-1, -1), 0, true));
        QVERIFY(converter.isRunning());
        QCOMPARE(leftovers().size(), 1);
        // A second request while one runs is refused silently.
        QVERIFY(!converter.start(path("ramp.png"), path("c2.png"), "PNG", QSize(40, 30), QSize(-1, -1), 0, true));
        converter.cancel();
        QVERIFY(!converter.isRunning());
        QCOMPARE(leftovers(), QStringList());
        QTest::qWait(200);
        QCOMPARE(spy.size(), 0);

        setJchHelperProgramForTesting(QString());
        const Outcome outcome = convert(converter, path("ramp.png"), path("c3.png"), "PNG", QSize(40, 30));
        QCOMPARE(outcome.message, QStringLiteral("转换完成，已另存新文件。"));
        QCOMPARE(spy.size(), 1);
    }

    void destroyingKillsTheChild()
    {
        auto fake = recordingFake("echo $$ > '" + path("pid") + "'; exec sleep 30");
        auto converter = std::make_unique<FormatConverter>();
        QVERIFY(converter->start(path("ramp.png"), path("d.png"), "PNG", QSize(40, 30), QSize(-1, -1), 0, true));
        QTRY_VERIFY(QFileInfo(path("pid")).size() > 0);
        QFile pidFile(path("pid"));
        QVERIFY(pidFile.open(QIODevice::ReadOnly));
        const QByteArray pid = pidFile.readAll().trimmed();
        converter.reset();
        QCOMPARE(leftovers(), QStringList());
        QVERIFY(!pid.isEmpty());
        QVERIFY(!QFileInfo::exists("/proc/" + QString::fromLatin1(pid)));
        QVERIFY(!QFileInfo::exists(path("d.png")));
    }
};

ZORAVI_TEST_MAIN(TestFormatConverter)
#include "tst_format_converter.moc"
