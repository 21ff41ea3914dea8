// The tabulated CMYK -> sRGB pipeline gives exactly what Little CMS gives with cmsFLAGS_NOOPTIMIZE (and tificc -c0)
// on continuous tone, where nearly every pixel is a new ink, on every ink ramp and on random inks, whether it is
// evaluated directly or by Little CMS's stages with tables in place; the thresholds that replace the closing sRGB
// curves agree with Little CMS's own evaluation on every float where the code can change; the colour transform
// switches to the tables, built on a thread of their own, without changing a result, and a render goes on (and can
// be cancelled) while they are built.
#include "imaging/cmyk_color_transform.h"
#include "imaging/exact_cmyk_pipeline.h"
#include "imaging/tiff_block_source.h"
#include "support/continuous_tone.h"
#include "support/test_main.h"
#include "support/tiff_writer.h"

#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <bit>
#include <chrono>
#include <future>
#include <cmath>
#include <limits>
#include <condition_variable>
#include <functional>
#include <mutex>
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

// A CMYK profile made here (version 4, its A-to-B table written as lutAtoBType): input curves, a 16-bit colour table
// of four inputs and `grid` points a side filled by `fill`, then the stages in `tail` (output curves, or output
// curves, a matrix and curves again).
QByteArray madeCmykProfile(cmsColorSpaceSignature pcs, int grid, const std::function<quint16(quint32)>& fill,
                           bool matrixTail)
{
    cmsHPROFILE profile = cmsCreateProfilePlaceholder(nullptr);
    cmsSetProfileVersion(profile, 4.3);
    cmsSetDeviceClass(profile, cmsSigOutputClass);
    cmsSetColorSpace(profile, cmsSigCmykData);
    cmsSetPCS(profile, pcs);
    cmsSetHeaderRenderingIntent(profile, INTENT_PERCEPTUAL);
    cmsWriteTag(profile, cmsSigMediaWhitePointTag, cmsD50_XYZ());
    cmsPipeline* lut = cmsPipelineAlloc(nullptr, 4, 3);
    const double gammas[4] = { 1.0, 1.8, 0.6, 2.2 };
    cmsToneCurve* inputCurves[4];
    for (int c = 0; c < 4; ++c)
        inputCurves[c] = cmsBuildGamma(nullptr, gammas[c]);
    cmsPipelineInsertStage(lut, cmsAT_END, cmsStageAllocToneCurves(nullptr, 4, inputCurves));
    cmsFreeToneCurveTriple(inputCurves);
    cmsFreeToneCurve(inputCurves[3]);
    const quint32 entries = quint32(grid * grid * grid * grid * 3);
    std::vector<quint16> table(entries);
    for (quint32 i = 0; i < entries; ++i)
        table[i] = fill(i);
    cmsPipelineInsertStage(lut, cmsAT_END, cmsStageAllocCLut16bit(nullptr, cmsUInt32Number(grid), 4, 3, table.data()));
    cmsToneCurve* outputCurves[3] = { cmsBuildGamma(nullptr, 0.9), cmsBuildGamma(nullptr, 1.1),
                                      cmsBuildGamma(nullptr, 1.0) };
    cmsPipelineInsertStage(lut, cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, outputCurves));
    if (matrixTail) {
        const double mix[9] = { 0.8, 0.15, 0.05, 0.1, 0.85, 0.05, 0.02, 0.08, 0.9 };
        const double offset[3] = { 0.01, -0.02, 0.0 };
        cmsPipelineInsertStage(lut, cmsAT_END, cmsStageAllocMatrix(nullptr, 3, 3, mix, offset));
        cmsPipelineInsertStage(lut, cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, outputCurves));
    }
    cmsFreeToneCurveTriple(outputCurves);
    cmsWriteTag(profile, cmsSigAToB0Tag, lut);
    cmsPipelineFree(lut);
    cmsUInt32Number size = 0;
    QByteArray bytes;
    if (cmsSaveProfileToMem(profile, nullptr, &size)) {
        bytes.resize(qsizetype(size));
        cmsSaveProfileToMem(profile, bytes.data(), &size);
    }
    cmsCloseProfile(profile);
    return bytes;
}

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
    if (!process.waitForFinished(zoravi::test::HangGuardMs) || process.exitCode() != 0)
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

// Holds every table build back until opened (or until it goes out of scope).
class BuildGate {
public:
    BuildGate()
    {
        ExactCmykPipeline::setBeforeBuildHookForTesting([this] {
            std::unique_lock lock(m_mutex);
            m_entered = true;
            m_changed.notify_all();
            m_changed.wait(lock, [this] { return m_open; });
        });
    }
    ~BuildGate()
    {
        // No build starts on this gate any more; one already in it is let go and waited for.
        ExactCmykPipeline::setBeforeBuildHookForTesting({});
        open();
        ExactCmykPipeline::waitForBackgroundBuilds();
    }
    BuildGate(const BuildGate&) = delete;
    BuildGate& operator=(const BuildGate&) = delete;

    bool entered()
    {
        const std::lock_guard lock(m_mutex);
        return m_entered;
    }
    bool waitUntilEntered(std::chrono::milliseconds limit)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [this] { return m_entered; });
    }
    void open()
    {
        const std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_entered = false;
    bool m_open = false;
};

}  // namespace

class ExactCmykPipelineTest : public QObject {
    Q_OBJECT

private slots:
    void init() { qunsetenv("ZORAVI_LCMS_FLAGS"); }

    void equalsLittleCmsOnContinuousTone_data()
    {
        QTest::addColumn<QByteArray>("profile");
        QTest::addColumn<bool>("direct");
        QTest::newRow("default_cmyk (v2 lut16, Lab)") << test::ghostscriptProfile(QStringLiteral("default_cmyk.icc"))
                                                      << true;
        QTest::newRow("ps_cmyk (v4, XYZ)") << test::ghostscriptProfile(QStringLiteral("ps_cmyk.icc")) << true;
        // Neighbouring grid points at 0 and 65,535: the interpolation's products overflow 32 bits, and Little
        // CMS's wrapped sums must be reproduced.
        QTest::newRow("steep table (Lab)") << madeCmykProfile(cmsSigLabData, 5, [](quint32 i) {
            return quint16((i / 3 + i / 15 + i / 75 + i / 375) % 2 ? 65535 : (i * 7919u) % 4096);
        }, false) << true;
        // Curves behind a matrix with cross terms: evaluated by Little CMS's stages, with the tables in place.
        QTest::newRow("matrix and curves behind the table (XYZ)") << madeCmykProfile(cmsSigXYZData, 7, [](quint32 i) {
            return quint16((i * 2654435761u) >> 17);
        }, true) << false;
    }

    void equalsLittleCmsOnContinuousTone()
    {
        QFETCH(QByteArray, profile);
        QFETCH(bool, direct);
        QVERIFY(!profile.isEmpty());
        const Reference reference(profile);
        QVERIFY(reference.transform);
        const auto exact = ExactCmykPipeline::create(profile, reference.intent, reference.transform);
        QVERIFY(exact);
        // The tables are in use: otherwise this would compare Little CMS with itself.
        QVERIFY(exact->tabulatedInputStages() > 0);
        QVERIFY(exact->tabulatedTableStages() > 0);
        QVERIFY(exact->thresholdedOutput());
        QCOMPARE(exact->evaluatedDirectly(), direct);

        // Continuous tone; every ink alone and over a mid tone of the others; random inks.
        std::vector<std::vector<quint32>> sets = { continuousTone(1500, 400, 1), continuousTone(1500, 400, 5), {}, {} };
        for (quint32 v = 0; v < 256; ++v) {
            for (int c = 0; c < 4; ++c) {
                sets[2].push_back(v << (8 * c));
                sets[2].push_back((0x80808080u & ~(0xffu << (8 * c))) | v << (8 * c));
                sets[2].push_back((0xffffffffu & ~(0xffu << (8 * c))) | v << (8 * c));
            }
        }
        quint32 state = 12345;
        for (int i = 0; i < 500000; ++i) {
            state = state * 1103515245u + 12345u;
            sets[3].push_back(state ^ (state >> 16) * 0x45d9f3bu);
        }
        for (const std::vector<quint32>& pixels : sets) {
            std::vector<uchar> ours(pixels.size() * 3, 0xAA);
            exact->convert(pixels.data(), ours.data(), int(pixels.size()));
            const std::vector<uchar> expected = reference.convert(pixels);
            const auto differs = std::mismatch(ours.begin(), ours.end(), expected.begin());
            if (differs.first != ours.end()) {
                const size_t pixel = size_t(differs.first - ours.begin()) / 3;
                QFAIL(qPrintable(QStringLiteral("pixel %1 (CMYK %2) differs").arg(pixel).arg(pixels[pixel], 8, 16)));
            }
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
            ExactCmykPipeline::waitForBackgroundBuilds();
            QVERIFY(transform->tabulated());
        }
    }

    // While the tables are built, pixels go on through Little CMS on the converting thread; then the tables take
    // over. The build is held back until the test lets it go.
    void convertsWhileTheTablesAreBuilt()
    {
        const QByteArray bytes = test::ghostscriptProfile(QStringLiteral("default_cmyk.icc"));
        const Reference reference(bytes);
        BuildGate gate;
        auto transform = CmykColorTransform::create(bytes);
        QVERIFY(transform);
        const std::vector<quint32> pixels = continuousTone(1000, 200, 7);
        QVERIFY(pixels.size() > 2 * CmykColorTransform::tabulateAfterPixels);
        const std::vector<uchar> expected = reference.convert(pixels);
        std::vector<uchar> ours(pixels.size() * 3);
        // On a thread of the test's own, so that a conversion waiting for the build fails the test instead of
        // hanging it.
        auto converted = std::async(std::launch::async, [&] {
            for (int row = 0; row < 200; ++row)
                transform->convert(pixels.data() + row * 1000, ours.data() + row * 3000, 1000);
        });
        // Before the future's end waits for the thread, whatever the outcome.
        const auto release = qScopeGuard([&] { gate.open(); });
        QVERIFY2(converted.wait_for(std::chrono::milliseconds(zoravi::test::HangGuardMs)) == std::future_status::ready,
                 "the conversion waited for the tables");
        QVERIFY(gate.entered());
        QVERIFY(!transform->tabulated());
        QVERIFY(ours == expected);
        gate.open();
        ExactCmykPipeline::waitForBackgroundBuilds();
        QVERIFY(transform->tabulated());
        std::fill(ours.begin(), ours.end(), 0);
        transform->convert(pixels.data(), ours.data(), int(pixels.size()));
        QVERIFY(ours == expected);
    }

    // A render whose pixels asked for the tables is cancelled while they are being built: it ends without waiting
    // for them.
    void cancelDuringTheBuildEndsTheRender()
    {
        QTemporaryDir dir;
        test::TiffFixture f;
        f.width = 2000;
        f.height = 2000;
        f.photometric = PHOTOMETRIC_SEPARATED;
        f.samplesPerPixel = 4;
        f.compression = COMPRESSION_LZW;
        f.rowsPerStrip = 16;
        f.iccProfile = test::ghostscriptProfile(QStringLiteral("default_cmyk.icc"));
        const QString path = dir.filePath(QStringLiteral("inks.tif"));
        // Nearly every pixel a new ink (the colour cache stays out of the way), cheap to make.
        QCOMPARE(test::writeTiff(path, f, [](int, int y, uint8_t* row, qsizetype) {
                     for (int x = 0; x < 2000; ++x) {
                         for (int s = 0; s < 4; ++s)
                             row[x * 4 + s] = uint8_t(x * (s + 1) + y * (7 - s) + (x * y >> (s + 3)));
                     }
                 }),
                 QString());
        BuildGate gate;
        const auto source = openTiffBlockSource(path, nullptr, nullptr);
        QVERIFY(source);
        const QRect whole(0, 0, f.width, f.height);
        auto cancel = std::make_shared<std::atomic<bool>>(false);
        auto rendered = std::async(std::launch::async, [&] { return source->read(whole, whole.size(), cancel); });
        const auto release = qScopeGuard([&] {
            cancel->store(true);
            gate.open();
        });
        QVERIFY2(gate.waitUntilEntered(std::chrono::minutes(1)), "the render never asked for the tables");
        cancel->store(true);
        QVERIFY2(rendered.wait_for(std::chrono::milliseconds(zoravi::test::HangGuardMs)) == std::future_status::ready,
                 "the render waited for the tables");
        // Cancelled, as it should; a whole image only if the render outran this thread to the end (it still did not
        // wait for the tables, which are held back until here).
        const QImage image = rendered.get();
        QVERIFY(image.isNull() || image.size() == whole.size());
        gate.open();
        ExactCmykPipeline::waitForBackgroundBuilds();
        // The source still renders, now through the tables.
        const QRect tile(500, 500, 256, 256);
        QCOMPARE(source->read(tile, tile.size(), nullptr).size(), tile.size());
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
