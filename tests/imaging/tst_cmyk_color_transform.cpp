// CMYK to sRGB through an embedded profile: results equal a plain Little CMS transform, also from twins converting
// on several threads at once, the cache answers repeats, the Little CMS transforms of recent profiles are made once,
// and the profile limits, flags and diagnostics events behave as the image pipeline relies on.
#include "debug_event_collector.h"
#include "imaging/cmyk_color_transform.h"
#include "support/continuous_tone.h"
#include "support/icc_profiles.h"
#include "support/temp_env.h"
#include "support/test_main.h"
#include "support/tiff_writer.h"

#include <QRandomGenerator>
#include <QTest>

#include <thread>

#include <lcms2.h>

using zoravi::CmykColorTransform;
using zoravi::test::ScopedEnv;

namespace {

QByteArray cmykProfile()
{
    return zoravi::test::ghostscriptProfile(QStringLiteral("default_cmyk.icc"));
}

// The same conversion done directly by Little CMS, as the reference.
std::vector<uchar> referenceRgb(const QByteArray& profile, const std::vector<quint32>& cmyk)
{
    cmsHPROFILE input = cmsOpenProfileFromMem(profile.constData(), cmsUInt32Number(profile.size()));
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    cmsHTRANSFORM transform = cmsCreateTransform(input, TYPE_CMYK_8, srgb, TYPE_RGB_8,
                                                 cmsGetHeaderRenderingIntent(input), cmsFLAGS_NOOPTIMIZE);
    std::vector<uchar> rgb(cmyk.size() * 3);
    cmsDoTransform(transform, cmyk.data(), rgb.data(), cmsUInt32Number(cmyk.size()));
    cmsDeleteTransform(transform);
    cmsCloseProfile(srgb);
    cmsCloseProfile(input);
    return rgb;
}

}  // namespace

class CmykColorTransformTest : public QObject {
    Q_OBJECT

private slots:
    void init() { qunsetenv("ZORAVI_LCMS_FLAGS"); }

    void cleanup() { CmykColorTransform::setCacheSlotBits(CmykColorTransform::cacheSlotBits); }

    // At the full cache size and at the smallest, where the random pixels share slots with the repeated ones.
    void matchesLittleCmsAcrossRepeatedCalls_data()
    {
        QTest::addColumn<int>("slotBits");
        QTest::newRow("full cache") << CmykColorTransform::cacheSlotBits;
        QTest::newRow("smallest cache") << CmykColorTransform::trialSlotBits;
    }
    void matchesLittleCmsAcrossRepeatedCalls()
    {
        QFETCH(int, slotBits);
        CmykColorTransform::setCacheSlotBits(slotBits);
        const QByteArray profile = cmykProfile();
        QVERIFY(!profile.isEmpty());
        auto original = CmykColorTransform::create(profile);
        QVERIFY(original);
        auto transform = original->twin();
        QVERIFY(transform);
        // A few ink combinations repeated, as in print files, plus random ones.
        std::vector<quint32> pixels(5000);
        QRandomGenerator random(7);
        for (size_t i = 0; i < pixels.size(); ++i)
            pixels[i] = i % 3 ? quint32(random.generate()) : quint32(0x10203040u + (i % 17));
        const std::vector<uchar> expected = referenceRgb(profile, pixels);
        for (int round = 0; round < 2; ++round) {
            std::vector<uchar> rgb(pixels.size() * 3, 0xAA);
            transform->convert(pixels.data(), rgb.data(), int(pixels.size()));
            QCOMPARE(rgb, expected);
        }
        QVERIFY(transform->cacheHits() > 0);
        QCOMPARE(transform->cacheHits() + transform->cacheMisses(), quint64(2 * pixels.size()));
    }

    // 20,000 colours converted twice, in rows that also repeat one swatch (so the cache stays in use): the second
    // time the full cache answers nearly all of them, the smallest at most one per slot.
    void cacheHoldsAsManyColoursAsItsSlots()
    {
        const QByteArray profile = cmykProfile();
        std::vector<quint32> colours(20000);
        QRandomGenerator random(11);
        for (quint32& colour : colours)
            colour = quint32(random.generate()) | 1u;
        const quint32 swatch = 0x20406080u;
        std::vector<quint32> row(32);
        uchar rgb[32 * 3];
        for (const int bits : { CmykColorTransform::cacheSlotBits, CmykColorTransform::trialSlotBits }) {
            CmykColorTransform::setCacheSlotBits(bits);
            auto transform = CmykColorTransform::create(profile);
            QVERIFY(transform);
            quint64 hitsBefore = 0;
            for (int pass = 0; pass < 2; ++pass) {
                hitsBefore = transform->cacheHits();
                for (size_t i = 0; i < colours.size(); i += 16) {
                    std::fill(row.begin(), row.begin() + 16, swatch);
                    std::copy(colours.begin() + qsizetype(i), colours.begin() + qsizetype(i) + 16, row.begin() + 16);
                    transform->convert(row.data(), rgb, 32);
                }
            }
            QCOMPARE(transform->bypassedPixels(), quint64(0));
            const qint64 swatchHits = qint64(colours.size());
            const qint64 colourHits = qint64(transform->cacheHits() - hitsBefore) - swatchHits;
            if (bits == CmykColorTransform::cacheSlotBits)
                QVERIFY2(colourHits > 19000, qPrintable(QString::number(colourHits)));
            else
                QVERIFY2(colourHits <= (1 << bits), qPrintable(QString::number(colourHits)));
        }
    }

    void cacheSizeStaysWithinItsBounds()
    {
        CmykColorTransform::setCacheSlotBits(40);
        QCOMPARE(CmykColorTransform::currentCacheSlotBits(), CmykColorTransform::cacheSlotBits);
        CmykColorTransform::setCacheSlotBits(0);
        QCOMPARE(CmykColorTransform::currentCacheSlotBits(), CmykColorTransform::trialSlotBits);
        CmykColorTransform::setCacheSlotBits(16);
        QCOMPARE(CmykColorTransform::currentCacheSlotBits(), 16);
    }

    // Twins share one Little CMS transform and convert on several threads at once, each through its own colour
    // cache; they outlive the transform they came from, and making them sends no creation event.
    void twinsConvertAtOnceOnThreads()
    {
        const QByteArray profile = cmykProfile();
        std::vector<quint32> pixels(20000);
        for (int y = 0; y < 10; ++y)
            zoravi::test::fillContinuousTone(y, reinterpret_cast<uint8_t*>(pixels.data() + y * 2000), 2000, 4);
        for (size_t i = 0; i < pixels.size(); i += 3)
            pixels[i] = 0x10203040u + quint32(i % 13);  // repeats the caches answer
        const std::vector<uchar> expected = referenceRgb(profile, pixels);

        std::vector<std::shared_ptr<CmykColorTransform>> twins;
        {
            auto original = CmykColorTransform::create(profile);
            QVERIFY(original);
            DebugEventCollector events;
            for (int i = 0; i < 4; ++i)
                twins.push_back(original->twin());
            QCOMPARE(events.settle().size(), 0);
            // The original converts a little first: its cache is not the twins'.
            uchar rgb[3];
            original->convert(pixels.data(), rgb, 1);
        }
        std::vector<std::vector<uchar>> results(twins.size(), std::vector<uchar>(expected.size(), 0xAA));
        std::vector<std::thread> threads;
        for (size_t t = 0; t < twins.size(); ++t) {
            threads.emplace_back([&, t] {
                // Rows in a different order on each thread, so they are converting different pixels at once.
                for (int n = 0; n < 10; ++n) {
                    const size_t y = (size_t(n) * 3 + t) % 10;
                    twins[t]->convert(pixels.data() + y * 2000, results[t].data() + y * 2000 * 3, 2000);
                }
            });
        }
        for (std::thread& thread : threads)
            thread.join();
        for (size_t t = 0; t < twins.size(); ++t) {
            QVERIFY2(results[t] == expected, qPrintable(QStringLiteral("twin %1").arg(t)));
            QCOMPARE(twins[t]->cacheHits() + twins[t]->cacheMisses(), quint64(pixels.size()));
            QVERIFY(twins[t]->cacheHits() > 0);
        }
    }

    void cacheCountsMissesThenHits()
    {
        auto transform = CmykColorTransform::create(cmykProfile());
        QVERIFY(transform);
        std::vector<quint32> zero(1, 0);
        uchar rgb[3000];
        transform->convert(zero.data(), rgb, 1);  // key 0 sits in the zero-filled cache, but is not valid
        QCOMPARE(transform->cacheMisses(), quint64(1));
        QCOMPARE(transform->cacheHits(), quint64(0));

        const std::vector<quint32> row(1000, 0x00ff8040u);
        transform->convert(row.data(), rgb, 1000);
        QCOMPARE(transform->cacheMisses(), quint64(1001));
        transform->convert(row.data(), rgb, 1000);
        QCOMPARE(transform->cacheHits(), quint64(1000));
        QCOMPARE(transform->convertCalls(), quint64(3));
        transform->convert(row.data(), rgb, 0);
        transform->convert(row.data(), rgb, -5);
        QCOMPARE(transform->convertCalls(), quint64(3));
    }

    // Rows of continuous tone stop the cache probes; swatch rows afterwards bring them back. Every row stays equal
    // to Little CMS's own result either way.
    void cacheStepsAsideForContinuousTone_data()
    {
        QTest::addColumn<QString>("rows");  // one letter per stretch of 100 rows: s swatches, t continuous tone
        QTest::addColumn<bool>("bypasses");
        QTest::addColumn<double>("lastStretchHits");  // at least this share of the last stretch's pixels hit
        QTest::newRow("swatches") << QStringLiteral("ss") << false << 0.99;
        QTest::newRow("continuous tone") << QStringLiteral("tt") << true << 0.0;
        QTest::newRow("swatches after continuous tone") << QStringLiteral("tss") << true << 0.9;
        QTest::newRow("continuous tone after swatches") << QStringLiteral("sst") << true << 0.0;
    }

    void cacheStepsAsideForContinuousTone()
    {
        QFETCH(QString, rows);
        QFETCH(bool, bypasses);
        QFETCH(double, lastStretchHits);
        const QByteArray profile = cmykProfile();
        auto transform = CmykColorTransform::create(profile);
        QVERIFY(transform);
        constexpr int width = 300;
        constexpr int stretch = 100;
        std::vector<quint32> all;
        for (int i = 0; i < rows.size(); ++i) {
            for (int y = 0; y < stretch; ++y) {
                std::vector<quint32> row(width);
                if (rows.at(i) == QLatin1Char('t')) {
                    zoravi::test::fillContinuousTone(i * stretch + y, reinterpret_cast<uint8_t*>(row.data()), width, 4);
                } else {
                    for (int x = 0; x < width; ++x)
                        row[size_t(x)] = 0x00204080u + quint32((x / 20 + y / 10) % 7) * 0x1f0b03u;
                }
                all.insert(all.end(), row.begin(), row.end());
            }
        }
        const std::vector<uchar> expected = referenceRgb(profile, all);
        std::vector<uchar> rgb(all.size() * 3, 0xAA);
        quint64 hitsBeforeLast = 0;
        for (size_t y = 0; y * width < all.size(); ++y) {
            if (y == size_t(rows.size() - 1) * stretch)
                hitsBeforeLast = transform->cacheHits();
            // Continuous tone from the start never looks at the cache.
            if (y == stretch && rows.startsWith(QLatin1Char('t')))
                QCOMPARE(transform->bypassedPixels(), quint64(stretch * width));
            transform->convert(all.data() + y * width, rgb.data() + y * width * 3, width);
        }
        QCOMPARE(rgb, expected);
        QCOMPARE(transform->bypassedPixels() > 0, bypasses);
        QCOMPARE(transform->cacheHits() + transform->cacheMisses(), quint64(all.size()));
        const double lastHits = double(transform->cacheHits() - hitsBeforeLast) / (stretch * width);
        QVERIFY2(lastHits >= lastStretchHits, qPrintable(QString::number(lastHits)));
        if (rows.endsWith(QLatin1Char('t')))  // the cache stays out of most of a continuous stretch
            QVERIFY(transform->bypassedPixels() > quint64(stretch * width / 2));
    }

    void refusesWhatIsNotAUsableCmykProfile()
    {
        DebugEventCollector events;
        QVERIFY(!CmykColorTransform::create(QByteArray()));
        QVERIFY(!CmykColorTransform::create(cmykProfile() + QByteArray(4 * 1024 * 1024, '\0')));
        QVERIFY(!CmykColorTransform::create(QByteArray(300, 'x')));  // does not open
        QCOMPARE(events.settle().size(), 0);

        QVERIFY(!CmykColorTransform::create(zoravi::test::srgbProfile()));
        QVERIFY(!CmykColorTransform::create(zoravi::test::grayProfile()));
        const QList<QJsonObject> sent = events.waitFor(2);
        QCOMPARE(sent.size(), 2);
        for (const QJsonObject& event : sent) {
            QCOMPARE(event.value("location").toString(), QStringLiteral("cmyk_color_transform:create"));
            QCOMPARE(event.value("data").toObject().value("transformReady").toBool(), false);
        }

        // The size limit counts the bytes handed over, trailing bytes included.
        QByteArray padded = cmykProfile();
        padded.append(QByteArray(CmykColorTransform::maxProfileBytes - padded.size(), '\0'));
        QVERIFY(CmykColorTransform::create(padded));
    }

    void flagsComeFromTheEnvironment_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<int>("flags");
        QTest::newRow("unset") << QByteArray() << 256;
        QTest::newRow("not a number") << QByteArray("fast") << 256;
        QTest::newRow("zero") << QByteArray("0") << 0;
        QTest::newRow("hexadecimal") << QByteArray("0x2000") << 8192;
    }

    void flagsComeFromTheEnvironment()
    {
        QFETCH(QByteArray, value);
        QFETCH(int, flags);
        std::unique_ptr<ScopedEnv> env;
        if (!value.isNull())
            env = std::make_unique<ScopedEnv>("ZORAVI_LCMS_FLAGS", value);
        DebugEventCollector events;
        QVERIFY(CmykColorTransform::create(cmykProfile()));
        const QList<QJsonObject> sent = events.waitFor(1);
        QCOMPARE(sent.size(), 1);
        const QJsonObject data = sent.first().value("data").toObject();
        QCOMPARE(data.value("transformFlags").toInt(), flags);
        QCOMPARE(data.value("transformReady").toBool(), true);
        QCOMPARE(data.value("profileBytes").toInt(), int(cmykProfile().size()));
    }

    // A profile asked for again gets the Little CMS transform made the first time (or its refusal), as long as it is
    // among the few asked for last; other flags make another one. Every transform converts as Little CMS does.
    void recentProfilesShareTheirLittleCmsTransform()
    {
        const QByteArray profile = cmykProfile();
        // Profiles that differ only in the seconds of their creation time: the same conversion, other bytes.
        const auto variant = [&](int n) {
            QByteArray bytes = profile;
            bytes[35] = char(100 + n);
            return bytes;
        };
        std::vector<quint32> pixels(3000);
        zoravi::test::fillContinuousTone(0, reinterpret_cast<uint8_t*>(pixels.data()), int(pixels.size()), 4);
        const std::vector<uchar> expected = referenceRgb(profile, pixels);
        DebugEventCollector events;
        int sent = 0;
        // 1 when the transform was reused, 0 when made, -1 when none came or it converted otherwise.
        const auto reuse = [&](const QByteArray& bytes) {
            auto transform = CmykColorTransform::create(bytes);
            if (!transform)
                return -1;
            std::vector<uchar> rgb(expected.size());
            transform->convert(pixels.data(), rgb.data(), int(pixels.size()));
            const QList<QJsonObject> all = events.waitFor(++sent);
            if (all.size() != sent || (qEnvironmentVariableIsEmpty("ZORAVI_LCMS_FLAGS") && rgb != expected))
                return -1;
            return all.last().value("data").toObject().value("transformReused").toBool() ? 1 : 0;
        };
        const int kept = CmykColorTransform::keptProfiles;
        QCOMPARE(reuse(variant(1)), 0);
        QCOMPARE(reuse(variant(1)), 1);
        for (int n = 2; n <= kept; ++n)
            QCOMPARE(reuse(variant(n)), 0);
        QCOMPARE(reuse(variant(1)), 1);
        // One more profile pushes out the one asked for longest ago.
        QCOMPARE(reuse(variant(kept + 1)), 0);
        QCOMPARE(reuse(variant(1)), 1);
        QCOMPARE(reuse(variant(2)), 0);
        // A profile that gives no transform is remembered as well: it is refused again without being read.
        QByteArray rgb = zoravi::test::srgbProfile();
        rgb[35] = char(99);
        for (const bool again : { false, true }) {
            QVERIFY(!CmykColorTransform::create(rgb));
            const QList<QJsonObject> all = events.waitFor(++sent);
            QCOMPARE(all.size(), sent);
            QCOMPARE(all.last().value("data").toObject().value("transformReady").toBool(), false);
            QCOMPARE(all.last().value("data").toObject().value("transformReused").toBool(), again);
        }
        ScopedEnv flags("ZORAVI_LCMS_FLAGS", "0");
        QCOMPARE(reuse(variant(2)), 0);
        QCOMPARE(reuse(variant(2)), 1);
    }

    void samplesTheCacheEvery1024Calls()
    {
        auto transform = CmykColorTransform::create(cmykProfile());
        QVERIFY(transform);
        DebugEventCollector events;
        const quint32 pixel = 0x01020304u;
        uchar rgb[3];
        for (int i = 0; i < 1023; ++i)
            transform->convert(&pixel, rgb, 1);
        QCOMPARE(events.settle().size(), 0);
        transform->convert(&pixel, rgb, 1);
        const QList<QJsonObject> sent = events.waitFor(1);
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent.first().value("location").toString(), QStringLiteral("cmyk_color_transform:convert"));
        const QJsonObject data = sent.first().value("data").toObject();
        QCOMPARE(data.value("convertRows").toInt(), 1024);
        QCOMPARE(data.value("cacheMisses").toInt(), 1);
        QCOMPARE(data.value("cacheHits").toInt(), 1023);
        QCOMPARE(data.value("batchPixels").toInt(), 0);
    }
};

ZORAVI_TEST_MAIN(CmykColorTransformTest)
#include "tst_cmyk_color_transform.moc"
