// Strips taller than the decoded-block limit (injected small here: a 16-bit CMYK file 20,000 px wide in 128-row
// strips is over the machine's) are read in parts: full-size tiles anywhere, reduced reads and the whole-image
// preview give the same pixels as the same image in short strips, for 8- and 16-bit CMYK in LZW (with and without
// predictor), Deflate and PackBits. Reduced renders too big for the cache stream the rows without keeping blocks,
// with the same result as the cached path.
#include "imaging/tiff_band_renderer.h"
#include "imaging/tiff_block_source.h"
#include "imaging/tiff_layout.h"
#include "imaging/tiff_parallel_render.h"
#include "support/continuous_tone.h"
#include "support/test_main.h"
#include "support/tiff_writer.h"

#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <tiffio.h>

using namespace zoravi;
using namespace zoravi::tiff_detail;
using namespace zoravi::test;

namespace {

constexpr int width = 300;
constexpr int height = 260;
constexpr qint64 blockLimit = 40'000;

QString writeCmyk(const QString& path, int bits, int compression, int predictor, int rowsPerStrip)
{
    TiffFixture f;
    f.width = width;
    f.height = height;
    f.samplesPerPixel = 4;
    f.bitsPerSample = bits;
    f.photometric = PHOTOMETRIC_SEPARATED;
    f.iccProfile = ghostscriptProfile(QStringLiteral("default_cmyk.icc"));
    f.compression = compression;
    f.predictor = predictor;
    f.rowsPerStrip = rowsPerStrip;
    return writeTiff(path, f, [bits](int, int y, uint8_t* row, qsizetype) {
        std::vector<uint8_t> tone(size_t(width) * 4);
        fillContinuousTone(y, tone.data(), width, 4);
        for (size_t i = 0; i < tone.size(); ++i) {
            if (bits == 8)
                row[i] = tone[i];
            else
                reinterpret_cast<quint16*>(row)[i] = quint16(tone[i] * 257 + (i * 37 + size_t(y)) % 200);
        }
    });
}

TiffLayout layoutOf(const QString& path)
{
    TiffHandle tiff = openTiff(path);
    TiffLayout layout;
    if (!tiff || !readTiffLayout(tiff.get(), &layout, false))
        return {};
    return layout;
}

}  // namespace

class TiffTallStripsTest : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        setDecodedBlockLimitForTesting(blockLimit);
        setAvailableRenderThreadsForTesting(4);
    }
    void cleanup()
    {
        setDecodedBlockLimitForTesting(0);
        setAvailableRenderThreadsForTesting(0);
    }

    void tallStripsReadLikeShortOnes_data()
    {
        QTest::addColumn<int>("bits");
        QTest::addColumn<int>("compression");
        QTest::addColumn<int>("predictor");
        QTest::newRow("8-bit lzw") << 8 << COMPRESSION_LZW << 0;
        QTest::newRow("8-bit lzw predictor") << 8 << COMPRESSION_LZW << PREDICTOR_HORIZONTAL;
        QTest::newRow("8-bit deflate") << 8 << COMPRESSION_ADOBE_DEFLATE << 0;
        QTest::newRow("8-bit packbits") << 8 << COMPRESSION_PACKBITS << 0;
        QTest::newRow("16-bit lzw") << 16 << COMPRESSION_LZW << 0;
        QTest::newRow("16-bit deflate predictor") << 16 << COMPRESSION_ADOBE_DEFLATE << PREDICTOR_HORIZONTAL;
    }

    void tallStripsReadLikeShortOnes()
    {
        QFETCH(int, bits);
        QFETCH(int, compression);
        QFETCH(int, predictor);
        QTemporaryDir dir;
        const QString tall = dir.filePath(QStringLiteral("tall.tif"));
        const QString shortStrips = dir.filePath(QStringLiteral("short.tif"));
        QCOMPARE(writeCmyk(tall, bits, compression, predictor, 128), QString());
        QCOMPARE(writeCmyk(shortStrips, bits, compression, predictor, 8), QString());

        // The tall strips are over the limit: read in parts that divide a strip.
        const TiffLayout layout = layoutOf(tall);
        QCOMPARE(layout.size, QSize(width, height));
        QCOMPARE(layout.stripRows, 128u);
        QVERIFY(layout.blockBytes <= blockLimit);
        QCOMPARE(128u % layout.blockRows, 0u);
        QCOMPARE(layoutOf(shortStrips).stripRows, 0u);

        // No reduced levels: a whole-image read would start them in background, and a later reduced read taken from
        // them on one source but not yet on the other would compare two ways of reducing, not the two strip layouts.
        setPyramidBudgetForTesting(1);
        const auto resetBudget = qScopeGuard([] { setPyramidBudgetForTesting(0); });
        const auto tallSource = openTiffBlockSource(tall, nullptr, nullptr);
        const auto shortSource = openTiffBlockSource(shortStrips, nullptr, nullptr);
        QVERIFY(tallSource && shortSource);
        // Full-size reads across part and strip boundaries, the last rows first (decoding goes back), and reduced.
        const QList<std::pair<QRect, QSize>> reads {
            { QRect(0, 200, 300, 60), QSize(300, 60) },  { QRect(17, 100, 200, 70), QSize(200, 70) },
            { QRect(0, 0, 64, 260), QSize(64, 260) },    { QRect(250, 120, 50, 20), QSize(50, 20) },
            { QRect(0, 0, 300, 260), QSize(150, 130) },  { QRect(40, 30, 200, 200), QSize(37, 41) },
        };
        for (const auto& [region, output] : reads) {
            const QImage a = tallSource->read(region, output, nullptr);
            QVERIFY(!a.isNull());
            QVERIFY2(a == shortSource->read(region, output, nullptr),
                     qPrintable(QStringLiteral("%1,%2 %3x%4").arg(region.x()).arg(region.y()).arg(region.width())
                                    .arg(region.height())));
        }
        QCOMPARE(renderSourcePreview(openTiffBlockSource(tall, nullptr, nullptr), QSize(120, 120)),
                 renderSourcePreview(openTiffBlockSource(shortStrips, nullptr, nullptr), QSize(120, 120)));

        // A cache far too small for the image: reduced renders stream, with the pixels of the cached path.
        TiffBandRenderer streamed(tall, layout, 64 * 1024);
        TiffBandRenderer cached(shortStrips, layoutOf(shortStrips));
        const QRect whole(0, 0, width, height);
        for (const auto reduction : { TiffBandRenderer::Reduction::Exact, TiffBandRenderer::Reduction::AverageInk }) {
            for (int step : { 0, 2 }) {
                const QSize output = step ? QSize(150, 130) : QSize(101, 77);
                const QImage a = streamed.render(whole, output, reduction, nullptr, step);
                QVERIFY(!a.isNull());
                if (bits == 8) {
                    QVERIFY(a == cached.render(whole, output, reduction, nullptr, step));
                } else {
                    // 16-bit streams average the samples before converting: the same as the tall file streamed.
                    TiffBandRenderer shortStreamed(shortStrips, layoutOf(shortStrips), 1024);
                    QVERIFY(a == shortStreamed.render(whole, output, reduction, nullptr, step));
                }
            }
        }
    }
};

ZORAVI_TEST_MAIN(TiffTallStripsTest)
#include "tst_tiff_tall_strips.moc"
