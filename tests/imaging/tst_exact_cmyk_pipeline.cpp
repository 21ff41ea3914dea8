// The tabulated CMYK -> sRGB pipeline gives exactly what Little CMS gives with cmsFLAGS_NOOPTIMIZE (and tificc -c0)
// on continuous tone, where nearly every pixel is a new ink; the thresholds that replace the closing sRGB curves
// agree with Little CMS's own evaluation on every float where the code can change; the colour transform switches
// to the tables once enough pixels went through it, without changing a result.
#include "imaging/cmyk_color_transform.h"
#include "imaging/exact_cmyk_pipeline.h"
#include "support/continuous_tone.h"
#include "support/test_main.h"
#include "support/tiff_writer.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <bit>
#include <cmath>
#include <limits>
#include <thread>

#include <lcms2.h>
#include <tiffio.h>

using namespace zoravi;

namespace {

struct Reference {
    cmsHPROFILE profile = nullptr;
    cmsHPROFILE srgb = nullptr;
    cmsHTRANSFORM transform = nullptr;
    quint32 intent = 0;

    explicit Reference(const QByteArray& bytes)
    {
        profile = cmsOpenProfileFromMem(bytes.constData(), cmsUInt32Number(bytes.size()));
        srgb = cmsCreate_sRGBProfile();
        intent = cmsGetHeaderRenderingIntent(profile);
        transform = cmsCreateTransform(profile, TYPE_CMYK_8, srgb, TYPE_RGB_8, intent, cmsFLAGS_NOOPTIMIZE);
    }
    ~Reference()
    {
        cmsDeleteTransform(transform);
        cmsCloseProfile(srgb);
        cmsCloseProfile(profile);
    }
    std::vector<uchar> convert(const std::vector<quint32>& cmyk) const
    {
        std::vector<uchar> rgb(cmyk.size() * 3);
        cmsDoTransform(transform, cmyk.data(), rgb.data(), cmsUInt32Number(cmyk.size()));
        return rgb;
    }
};

std::vector<quint32> continuousTone(int width, int height, quint32 seed)
{
    std::vector<quint32> pixels(size_t(width) * size_t(height));
    for (int y = 0; y < height; ++y)
        test::fillContinuousTone(y, reinterpret_cast<uint8_t*>(pixels.data() + size_t(y) * size_t(width)), width, 4,
                                 seed);
    return pixels;
}

// The file as tificc -c0 converts it (Little CMS without optimisation), as RGB888 rows top to bottom.
std::vector<uchar> tificcRgb(const QString& input, const QString& output, int width, int height)
{
    const QString tificc = QStandardPaths::findExecutable(QStringLiteral("tificc"));
    if (tificc.isEmpty())
        return {};
    QProcess process;
    process.start(tificc, { QStringLiteral("-c0"), input, output });
    if (!process.waitForFinished(120000) || process.exitCode() != 0)
        return {};
    TIFF* tiff = TIFFOpen(QFile::encodeName(output).constData(), "r");
    if (!tiff)
        return {};
    uint16_t samples = 0;
    uint16_t bits = 0;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
    std::vector<uchar> rgb;
    if (samples == 3 && bits == 8 && TIFFScanlineSize64(tiff) == uint64_t(width) * 3) {
        rgb.resize(size_t(width) * size_t(height) * 3);
        for (int y = 0; y < height; ++y) {
            if (TIFFReadScanline(tiff, rgb.data() + size_t(y) * size_t(width) * 3, uint32_t(y), 0) < 0) {
                rgb.clear();
                break;
            }
        }
    }
    TIFFClose(tiff);
    return rgb;
}

}  // namespace

class ExactCmykPipelineTest : public QObject {
    Q_OBJECT

private slots:
    void init() { qunsetenv("ZORAVI_LCMS_FLAGS"); }

    void equalsLittleCmsOnContinuousTone_data()
    {
        QTest::addColumn<QString>("profile");
        QTest::newRow("default_cmyk") << QStringLiteral("default_cmyk.icc");
        QTest::newRow("ps_cmyk") << QStringLiteral("ps_cmyk.icc");
    }

    void equalsLittleCmsOnContinuousTone()
    {
        QFETCH(QString, profile);
        const QByteArray bytes = test::ghostscriptProfile(profile);
        QVERIFY(!bytes.isEmpty());
        const Reference reference(bytes);
        QVERIFY(reference.transform);
        const auto exact = ExactCmykPipeline::create(bytes, reference.intent, reference.transform);
        QVERIFY(exact);
        // The tables are in use: otherwise this would compare Little CMS with itself.
        QVERIFY(exact->tabulatedInputStages() > 0);
        QVERIFY(exact->tabulatedTableStages() > 0);
        QVERIFY(exact->thresholdedOutput());

        for (quint32 seed : { 1u, 5u }) {
            const std::vector<quint32> pixels = continuousTone(1500, 400, seed);
            std::vector<uchar> ours(pixels.size() * 3, 0xAA);
            exact->convert(pixels.data(), ours.data(), int(pixels.size()));
            QVERIFY(ours == reference.convert(pixels));
        }
    }

    // tificc -c0 is Little CMS without optimisation on the file itself: our conversion of the same pixels agrees.
    void equalsTificcWithoutOptimisation()
    {
        const QByteArray bytes = test::ghostscriptProfile(QStringLiteral("default_cmyk.icc"));
        QTemporaryDir dir;
        test::TiffFixture f;
        f.width = 900;
        f.height = 320;
        f.photometric = PHOTOMETRIC_SEPARATED;
        f.samplesPerPixel = 4;
        f.compression = COMPRESSION_LZW;
        f.rowsPerStrip = 128;
        f.iccProfile = bytes;
        const QString input = dir.filePath(QStringLiteral("tone.tif"));
        QCOMPARE(test::writeTiff(input, f, [](int, int y, uint8_t* row, qsizetype) {
                     test::fillContinuousTone(y, row, 900, 4, 3);
                 }),
                 QString());
        const std::vector<uchar> expected = tificcRgb(input, dir.filePath(QStringLiteral("out.tif")), f.width, f.height);
        QVERIFY2(!expected.empty(), "tificc (liblcms2-utils) must be installed and convert the file");

        auto transform = CmykColorTransform::create(bytes);
        QVERIFY(transform);
        const std::vector<quint32> pixels = continuousTone(f.width, f.height, 3);
        std::vector<uchar> ours(pixels.size() * 3);
        // Twice: through Little CMS until the tables are built, then through the tables.
        for (int round = 0; round < 2; ++round) {
            transform->convert(pixels.data(), ours.data(), int(pixels.size()));
            QVERIFY2(ours == expected, qPrintable(QStringLiteral("round %1").arg(round)));
        }
        QVERIFY(transform->tabulated());
    }

    // The thresholds against Little CMS on every float in the range where the code changes (below 2^-16 the code is
    // 0, above 2 it is 255, both checked on samples), split across threads.
    void outputThresholdsAgreeOnEveryFloat()
    {
        QVERIFY(ExactCmykPipeline::srgbOutputCodeByThresholds(0.5f) >= 0);
        const quint32 first = std::bit_cast<quint32>(1.0f / 65536);
        const quint32 end = std::bit_cast<quint32>(2.0f) + 1;
        const int threads = std::max(2, int(std::thread::hardware_concurrency()));
        std::vector<quint64> mismatches(size_t(threads), 0);
        std::vector<float> firstMismatch(size_t(threads), 0);
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                const quint32 from = first + quint32(quint64(end - first) * quint64(t) / quint64(threads));
                const quint32 to = first + quint32(quint64(end - first) * quint64(t + 1) / quint64(threads));
                constexpr quint32 chunk = 1 << 20;
                for (quint32 start = from; start < to; start += chunk) {
                    const int count = int(std::min(chunk, to - start));
                    const std::vector<quint8> codes =
                        ExactCmykPipeline::srgbOutputCodesByLittleCms(std::bit_cast<float>(start), count);
                    for (int i = 0; i < count; ++i) {
                        const float value = std::bit_cast<float>(start + quint32(i));
                        if (ExactCmykPipeline::srgbOutputCodeByThresholds(value) != codes[size_t(i)]) {
                            if (mismatches[size_t(t)]++ == 0)
                                firstMismatch[size_t(t)] = value;
                        }
                    }
                }
            });
        }
        for (std::thread& worker : workers)
            worker.join();
        for (int t = 0; t < threads; ++t)
            QVERIFY2(mismatches[size_t(t)] == 0, qPrintable(QStringLiteral("%1 mismatches, first at %2")
                                                                .arg(mismatches[size_t(t)])
                                                                .arg(double(firstMismatch[size_t(t)]), 0, 'g', 9)));

        for (float value : { -1e30f, -2.0f, -1e-3f, -0.0f, 0.0f, 1e-30f, 1e-7f, 2.5f, 1e3f, 1e22f,
                              std::nextafter(1e22f, 1e23f), 3e38f, std::numeric_limits<float>::infinity() }) {
            QCOMPARE(ExactCmykPipeline::srgbOutputCodeByThresholds(value),
                     int(ExactCmykPipeline::srgbOutputCodesByLittleCms(value, 1)[0]));
        }
    }
};

ZORAVI_TEST_MAIN(ExactCmykPipelineTest)
#include "tst_exact_cmyk_pipeline.moc"
