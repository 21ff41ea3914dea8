// 16-bit CMYK and RGB TIFFs through the block source: every layout (striped, tiled, uncompressed, LZW, either byte
// order), with and without an embedded profile, against Little CMS's own tificc on the same file; the preview path
// keeps their tiles for zoom detail.
#include "imaging/deep_color_transform.h"
#include "imaging/load_preview.h"
#include "imaging/tiff_block_source.h"
#include "imaging/tiff_layout.h"
#include "imaging/tiff_parallel_render.h"
#include "support/icc_profiles.h"
#include "support/test_main.h"
#include "support/tiff_writer.h"

#include <QProcess>
#include <QStandardPaths>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <cmath>
#include <cstring>
#include <vector>

#include <tiffio.h>

using namespace zoravi;
using namespace zoravi::test;

namespace {

// Continuous tone over the whole 16-bit range: slow ramps per channel, each with its own slope.
quint16 sample(int x, int y, int channel)
{
    return quint16((x * (997 + 211 * channel) + y * (613 + 97 * channel) + channel * 9001) % 65536);
}

void fillDeep(int, int y, uint8_t* row, qsizetype size, int channels)
{
    const qsizetype pixels = size / (2 * channels);
    for (qsizetype x = 0; x < pixels; ++x) {
        for (int c = 0; c < channels; ++c) {
            const quint16 value = sample(int(x), y, c);
            std::memcpy(row + (x * channels + c) * 2, &value, 2);
        }
    }
}

QString writeDeepTiff(const QString& path, TiffFixture f)
{
    f.bitsPerSample = 16;
    const int channels = f.samplesPerPixel;
    return writeTiff(path, f, [channels](int page, int y, uint8_t* row, qsizetype size) {
        fillDeep(page, y, row, size, channels);
    });
}

// The file as tificc renders it to 8-bit sRGB, read back top-left as RGBA words.
QImage tificcReference(const QString& input, const QString& output)
{
    const QString tificc = QStandardPaths::findExecutable(QStringLiteral("tificc"));
    if (tificc.isEmpty())
        return {};
    QProcess process;
    process.start(tificc, { QStringLiteral("-w8"), input, output });
    if (!process.waitForFinished(zoravi::test::HangGuardMs) || process.exitCode() != 0)
        return {};
    TIFF* tiff = TIFFOpen(QFile::encodeName(output).constData(), "r");
    if (!tiff)
        return {};
    uint32_t width = 0;
    uint32_t height = 0;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
    QImage image(int(width), int(height), QImage::Format_RGBA8888);
    const bool read = TIFFReadRGBAImageOriented(tiff, width, height, reinterpret_cast<uint32_t*>(image.bits()),
                                                ORIENTATION_TOPLEFT, 0);
    TIFFClose(tiff);
    return read ? image.convertToFormat(QImage::Format_RGB888) : QImage();
}

struct LargestDifference {
    int largest = 0;
    QPoint at;
};

LargestDifference largestDifference(const QImage& ours, const QImage& reference)
{
    LargestDifference difference;
    for (int y = 0; y < ours.height(); ++y) {
        const uchar* a = ours.constScanLine(y);
        const uchar* b = reference.constScanLine(y);
        for (int i = 0; i < ours.width() * 3; ++i) {
            const int d = std::abs(int(a[i]) - int(b[i]));
            if (d > difference.largest)
                difference = { d, QPoint(i / 3, y) };
        }
    }
    return difference;
}

TiffFixture layoutFixture(const QString& layout, bool cmyk, bool profile)
{
    TiffFixture f;
    f.width = 67;
    f.height = 45;
    f.rowsPerStrip = 7;
    if (cmyk) {
        f.photometric = PHOTOMETRIC_SEPARATED;
        f.samplesPerPixel = 4;
        if (profile)
            f.iccProfile = ghostscriptProfile(QStringLiteral("default_cmyk.icc"));
    } else if (profile) {
        f.iccProfile = wideRgbProfile();
    }
    if (layout.contains(QLatin1String("lzw"))) {
        f.compression = COMPRESSION_LZW;
        f.predictor = 2;
    }
    if (layout.contains(QLatin1String("tiled")))
        f.tileSize = QSize(16, 32);
    f.bigEndian = layout.contains(QLatin1String("big-endian"));
    return f;
}

}  // namespace

class DeepTiffTest : public QObject {
    Q_OBJECT

private slots:
    void matchesTificc_data()
    {
        QTest::addColumn<QString>("layout");
        QTest::addColumn<bool>("cmyk");
        QTest::addColumn<bool>("profile");
        const QStringList layouts { "striped", "striped big-endian", "striped lzw", "tiled", "tiled lzw big-endian" };
        for (const QString& layout : layouts) {
            QTest::addRow("cmyk %s with profile", qPrintable(layout)) << layout << true << true;
            QTest::addRow("rgb %s with profile", qPrintable(layout)) << layout << false << true;
            QTest::addRow("rgb %s without profile", qPrintable(layout)) << layout << false << false;
        }
    }

    void matchesTificc()
    {
        QFETCH(QString, layout);
        QFETCH(bool, cmyk);
        QFETCH(bool, profile);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("deep.tif"));
        const TiffFixture f = layoutFixture(layout, cmyk, profile);
        QVERIFY(!profile || !f.iccProfile.isEmpty());
        QCOMPARE(writeDeepTiff(path, f), QString());

        bool isCmyk = !cmyk;
        bool deep = false;
        QSize size;
        auto source = openTiffBlockSource(path, &size, &isCmyk, &deep);
        QVERIFY(source);
        QCOMPARE(isCmyk, cmyk);
        QVERIFY(deep);
        const QImage ours = source->read(QRect(QPoint(0, 0), size), size, nullptr);
        QCOMPARE(ours.size(), QSize(67, 45));
        QCOMPARE(ours.format(), QImage::Format_RGB888);

        const QImage reference = tificcReference(path, dir.filePath(QStringLiteral("tificc.tif")));
        QVERIFY2(!reference.isNull(), "tificc (liblcms2-utils) must be installed and convert the file");
        QCOMPARE(reference.size(), ours.size());
        const LargestDifference difference = largestDifference(ours, reference);
        QVERIFY2(difference.largest == 0, qPrintable(QStringLiteral("differs by %1 at %2,%3")
                                                         .arg(difference.largest)
                                                         .arg(difference.at.x())
                                                         .arg(difference.at.y())));

        // A zoomed-out tile is the box average of the same pixels.
        const QImage half = source->read(QRect(0, 0, 66, 44), QSize(33, 22), nullptr);
        QVERIFY(!half.isNull());
        for (const QPoint p : { QPoint(0, 0), QPoint(17, 9), QPoint(32, 21) }) {
            for (int c = 0; c < 3; ++c) {
                int sum = 0;
                for (int dy = 0; dy < 2; ++dy)
                    for (int dx = 0; dx < 2; ++dx)
                        sum += ours.constScanLine(2 * p.y() + dy)[3 * (2 * p.x() + dx) + c];
                QCOMPARE(int(half.constScanLine(p.y())[3 * p.x() + c]), (sum + 2) / 4);
            }
        }
    }

    // tificc has no CMYK default; without a profile the plain formula applies to the samples rounded to 8 bits.
    void unprofiledCmykUsesThePlainFormula()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("plain.tif"));
        QCOMPARE(writeDeepTiff(path, layoutFixture(QStringLiteral("striped lzw"), true, false)), QString());
        bool cmyk = false;
        QVERIFY(!openTiffBlockSource(path, nullptr, &cmyk));
        QVERIFY(cmyk);
        auto source = openCmykTiffSource(path);
        QVERIFY(source);
        const QImage image = source->read(QRect(0, 0, 67, 45), QSize(67, 45), nullptr);
        QVERIFY(!image.isNull());
        for (int y = 0; y < 45; y += 11) {
            for (int x = 0; x < 67; x += 13) {
                const int k = 255 - int(std::lround(sample(x, y, 3) / 257.0));
                for (int c = 0; c < 3; ++c) {
                    const int ink = 255 - int(std::lround(sample(x, y, c) / 257.0));
                    QCOMPARE(int(image.constScanLine(y)[3 * x + c]), ink * k / 255);
                }
            }
        }
    }

    void previewKeepsTilesForZoomDetail_data()
    {
        QTest::addColumn<bool>("cmyk");
        QTest::newRow("cmyk") << true;
        QTest::newRow("rgb") << false;
    }

    void previewKeepsTilesForZoomDetail()
    {
        QFETCH(bool, cmyk);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("large.tif"));
        TiffFixture f = layoutFixture(QStringLiteral("striped lzw"), cmyk, true);
        f.width = 3000;
        f.height = 1200;
        f.rowsPerStrip = 16;
        QCOMPARE(writeDeepTiff(path, f), QString());

        const Preview preview = loadPreview(path, {});
        QVERIFY2(preview.succeeded(), qPrintable(preview.error));
        QCOMPARE(preview.sourceSize, QSize(3000, 1200));
        QCOMPARE(preview.image.size(), QSize(2560, 1024));
        QVERIFY(preview.note.contains(QStringLiteral("高位深转换为 8 位屏幕预览")));
        QVERIFY(preview.rasterSource);
        const QImage detail = preview.rasterSource->read(QRect(1000, 500, 64, 32), QSize(64, 32), nullptr);
        QVERIFY(!detail.isNull());
        const QImage whole = preview.rasterSource->read(QRect(0, 0, 3000, 1200), QSize(1500, 600), nullptr);
        QVERIFY(!whole.isNull());
        // Full-detail pixels are the file's own, not a stretched preview: neighbours differ along the ramps.
        QVERIFY(detail.pixel(0, 0) != detail.pixel(1, 0));
    }

    // Compressed 16-bit files render in parallel too, bit for bit as the serial render (forced here by a refused
    // thread start).
    void parallelRenderEqualsSerial_data()
    {
        QTest::addColumn<QString>("layout");
        QTest::newRow("tiled lzw") << "tiled lzw";
        QTest::newRow("striped big-endian") << "striped big-endian";
    }

    void parallelRenderEqualsSerial()
    {
        // As many workers on any machine: the parallel path runs with one processor too.
        tiff_detail::setAvailableRenderThreadsForTesting(4);
        const auto restore = qScopeGuard([] { tiff_detail::setAvailableRenderThreadsForTesting(0); });
        QFETCH(QString, layout);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("parallel.tif"));
        TiffFixture f = layoutFixture(layout, true, true);
        f.width = 900;
        f.height = 500;
        QCOMPARE(writeDeepTiff(path, f), QString());
        auto source = openTiffBlockSource(path, nullptr, nullptr);
        QVERIFY(source);
        const QRect region(3, 5, 890, 490);
        const QImage parallel = source->read(region, QSize(445, 245), nullptr);
        QVERIFY(!parallel.isNull());
        tiff_detail::setThreadStartFailureForTesting([](int worker) { return worker == 1; });
        const QImage serial = source->read(region, QSize(445, 245), nullptr);
        tiff_detail::setThreadStartFailureForTesting({});
        QVERIFY(!serial.isNull());
        QCOMPARE(parallel, serial);
    }

    // Tiles are decoded whole: one over the decoded-block limit is refused (strips are read in parts instead).
    void oversizedTilesAreStillRefused()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("big-tiles.tif"));
        TiffFixture f = layoutFixture(QStringLiteral("tiled lzw"), true, true);
        f.width = 1100;
        f.height = 600;
        f.tileSize = QSize(1024, 512);  // 4 MiB of 16-bit CMYK a tile
        QCOMPARE(writeDeepTiff(path, f), QString());
        tiff_detail::setDecodedBlockLimitForTesting(2 * 1024 * 1024);
        const auto restore = qScopeGuard([] { tiff_detail::setDecodedBlockLimitForTesting(0); });
        QVERIFY(!openTiffBlockSource(path, nullptr, nullptr));
        tiff_detail::setDecodedBlockLimitForTesting(4 * 1024 * 1024);
        QVERIFY(openTiffBlockSource(path, nullptr, nullptr));
    }

    // The few transforms asked for last are handed out again (16-bit RGB files beside CMYK ones no longer rebuild
    // each other's), keyed by profile and channels; one more pushes out the one asked for longest ago.
    void recentTransformsAreReused()
    {
        const QByteArray cmyk = ghostscriptProfile(QStringLiteral("ps_cmyk.icc"));
        QVERIFY(!cmyk.isEmpty());
        // Profiles that differ only in the seconds of their creation time: the same conversion, other bytes.
        const auto variant = [&](int n) {
            QByteArray bytes = cmyk;
            bytes[35] = char(100 + n);
            return bytes;
        };
        const auto rgb = DeepColorTransform::create({}, 3);
        const auto first = DeepColorTransform::create(variant(1), 4);
        QVERIFY(rgb && first && rgb != first);
        QCOMPARE(DeepColorTransform::create({}, 3), rgb);
        QCOMPARE(DeepColorTransform::create(variant(1), 4), first);
        QVERIFY(!DeepColorTransform::create(variant(1), 3));  // a CMYK profile for RGB samples
        const int kept = DeepColorTransform::keptProfiles;
        std::vector<std::shared_ptr<DeepColorTransform>> others;  // held, so that no new one can take their address
        for (int n = 2; n < kept; ++n) {
            others.push_back(DeepColorTransform::create(variant(n), 4));
            QVERIFY(others.back());
        }
        QCOMPARE(DeepColorTransform::create(variant(1), 4), first);
        QCOMPARE(DeepColorTransform::create({}, 3), rgb);
        // variant(2) is now the one asked for longest ago: one more profile pushes it out.
        QVERIFY(DeepColorTransform::create(variant(kept), 4));
        QCOMPARE(DeepColorTransform::create(variant(1), 4), first);
        QCOMPARE(DeepColorTransform::create({}, 3), rgb);
        const auto rebuilt = DeepColorTransform::create(variant(2), 4);
        QVERIFY(rebuilt && rebuilt != others.front());
    }

    // A coarse table (the fuzz targets' setting) makes a transform of its own: the kept default one is neither
    // handed out meanwhile nor replaced, and converts as before once the setting is back to the default.
    void coarseTablesStayApartFromTheDefault()
    {
        const auto reset = qScopeGuard([] { DeepColorTransform::setTableGridPointsForTesting(0); });
        const QByteArray profile = ghostscriptProfile(QStringLiteral("default_cmyk.icc"));
        QVERIFY(!profile.isEmpty());
        std::vector<quint16> pixels;
        for (int i = 0; i < 4096; ++i)
            for (int c = 0; c < 4; ++c)
                pixels.push_back(sample(i % 64, i / 64, c));
        const auto convert = [&](const DeepColorTransform& transform) {
            std::vector<uchar> rgb(pixels.size() / 4 * 3);
            transform.convert(pixels.data(), rgb.data(), int(pixels.size() / 4));
            return rgb;
        };

        const auto exact = DeepColorTransform::create(profile, 4);
        QVERIFY(exact);
        const std::vector<uchar> before = convert(*exact);
        DeepColorTransform::setTableGridPointsForTesting(5);
        const auto coarse = DeepColorTransform::create(profile, 4);
        QVERIFY(coarse && coarse != exact);
        QVERIFY(convert(*coarse) != before);
        QCOMPARE(DeepColorTransform::create(profile, 4), coarse);
        DeepColorTransform::setTableGridPointsForTesting(0);
        const auto again = DeepColorTransform::create(profile, 4);
        QCOMPARE(again, exact);
        QVERIFY(convert(*again) == before);
    }
};

ZORAVI_TEST_GUILESS_MAIN(DeepTiffTest)
#include "tst_deep_tiff.moc"
