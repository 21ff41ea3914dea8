/*
 * Checks the colour stage between a source picture and a board, which turns interleaved 8-bit RGB
 * or CMYK pixels into the board's mode. A transform is built from a profile and a CMYK flag for
 * either side and then applied to runs of pixels. The tests cover the generic ink formulas,
 * refused profiles, conversions through Little CMS and runs that must write nothing. For the
 * profiles the expected pipeline is rebuilt with lcms2 and the bytes have to be equal.
 */
#include "support/test_main.h"
#include "support/tiff_writer.h"
#include "tools/fabric_board_color_transform.h"

#include <QTest>

#include <lcms2.h>

#include <array>

using namespace zoravi;

using Pixel = std::array<uint8_t, 4>;
// QTest columns carry their values in a QVariant, so the alias has to be a declared metatype. A
// Pixel holds four bytes in both modes; RGB values leave the fourth at 0.
Q_DECLARE_METATYPE(Pixel)

namespace {

QByteArray profile(const char* name)
{
    return test::ghostscriptProfile(QString::fromLatin1(name));
}

bool near(const uint8_t* actual, const uint8_t* expected, int channels, int tolerance)
{
    for (int k = 0; k < channels; ++k) {
        if (std::abs(int(actual[k]) - int(expected[k])) > tolerance)
            return false;
    }
    return true;
}

}  // namespace

class TestFabricBoardColorTransform : public QObject {
    Q_OBJECT

private slots:
    void approximatesRgbToCmyk_data()
    {
        QTest::addColumn<Pixel>("rgb");
        QTest::addColumn<Pixel>("cmyk");
        QTest::newRow("white") << Pixel{ 255, 255, 255 } << Pixel{ 0, 0, 0, 0 };
        QTest::newRow("black") << Pixel{ 0, 0, 0 } << Pixel{ 0, 0, 0, 255 };
        QTest::newRow("red") << Pixel{ 255, 0, 0 } << Pixel{ 0, 255, 255, 0 };
        QTest::newRow("grey") << Pixel{ 128, 128, 128 } << Pixel{ 0, 0, 0, 127 };
        // The expected values follow black = 255 - largest channel and ink = 255 * (largest -
        // channel) / largest, rounded down. Here the largest is 128: black is 127, cyan 255 * 64 /
        // 128 = 127.5 gives 127, magenta is 0 and yellow 255 * 96 / 128 = 191.25 gives 191.
        QTest::newRow("olive") << Pixel{ 64, 128, 32 } << Pixel{ 127, 0, 191, 127 };
    }

    void approximatesRgbToCmyk()
    {
        QFETCH(Pixel, rgb);
        QFETCH(Pixel, cmyk);
        Pixel out{};
        approximateRgbToCmyk(rgb.data(), out.data(), 1);
        QCOMPARE(out, cmyk);
    }

    // CMYK without a profile goes through the generic formula, then the built-in sRGB stage.
    void approximatesCmykToRgb_data()
    {
        QTest::addColumn<Pixel>("cmyk");
        QTest::addColumn<Pixel>("rgb");
        QTest::newRow("no ink") << Pixel{ 0, 0, 0, 0 } << Pixel{ 255, 255, 255 };
        QTest::newRow("cyan") << Pixel{ 255, 0, 0, 0 } << Pixel{ 0, 255, 255 };
        // A colour loses its own ink plus the black, held at 0: 100 + 200 exceeds 255 and gives 0,
        // 50 + 200 leaves 5, 0 + 200 leaves 55.
        QTest::newRow("mixed") << Pixel{ 100, 50, 0, 200 } << Pixel{ 0, 5, 55 };
    }

    void approximatesCmykToRgb()
    {
        QFETCH(Pixel, cmyk);
        QFETCH(Pixel, rgb);
        QString error;
        const auto transform = createFabricBoardColorTransform({}, true, {}, false, &error);
        QVERIFY2(transform, qPrintable(error));
        Pixel out{};
        convertFabricBoardPixels(transform, cmyk.data(), out.data(), 1);
        // One step of tolerance leaves room for rounding in the sRGB stage. The fourth byte is not
        // compared, as RGB output has three channels.
        QVERIFY2(near(out.data(), rgb.data(), 3, 1), qPrintable(QStringLiteral("%1 %2 %3").arg(out[0]).arg(out[1]).arg(out[2])));
    }

    // Without a profile on either CMYK side the inks must come through unchanged. A detour through
    // RGB would show: 1, 2, 3, 4 becomes RGB 250, 249, 248 and returns with no cyan and 5 of
    // black. The second pixel checks that the run advances by four bytes.
    void copiesBetweenProfilelessCmyk()
    {
        QString error;
        const auto transform = createFabricBoardColorTransform({}, true, {}, true, &error);
        QVERIFY(transform);
        const uint8_t source[8] = { 1, 2, 3, 4, 250, 0, 128, 9 };
        uint8_t target[8] = {};
        convertFabricBoardPixels(transform, source, target, 2);
        QVERIFY(std::equal(source, source + 8, target));
    }

    void refusesMismatchedProfiles_data()
    {
        QTest::addColumn<QByteArray>("sourceProfile");
        QTest::addColumn<bool>("sourceCmyk");
        QTest::addColumn<QByteArray>("targetProfile");
        QTest::addColumn<bool>("targetCmyk");
        QTest::addColumn<QString>("error");
        const QString mismatch = QStringLiteral("ICC 配置与 TIFF 色彩模式不匹配。");
        const QString unreadable = QStringLiteral("ICC 配置无法读取。");
        // A profile must have the colour space that the flag of its side claims: an RGB profile
        // cannot serve a CMYK side, nor the reverse, and a grey one fits neither.
        QTest::newRow("rgb profile on cmyk target")
            << QByteArray() << false << profile("srgb.icc") << true << mismatch;
        QTest::newRow("cmyk profile on rgb source")
            << profile("default_cmyk.icc") << false << QByteArray() << false << mismatch;
        QTest::newRow("grey profile") << profile("sgray.icc") << false << QByteArray() << true << mismatch;
        // Bytes that do not parse as a profile give the other message, whether they are longer
        // than the 128-byte ICC header (600 bytes) or shorter (18 bytes).
        QTest::newRow("garbage source") << QByteArray(600, 'x') << true << QByteArray() << true << unreadable;
        QTest::newRow("garbage target")
            << profile("default_cmyk.icc") << true << QByteArray("not an icc profile") << false << unreadable;
    }

    void refusesMismatchedProfiles()
    {
        QFETCH(QByteArray, sourceProfile);
        QFETCH(bool, sourceCmyk);
        QFETCH(QByteArray, targetProfile);
        QFETCH(bool, targetCmyk);
        QFETCH(QString, error);
        QString actual;
        QVERIFY(!createFabricBoardColorTransform(sourceProfile, sourceCmyk, targetProfile, targetCmyk, &actual));
        QCOMPARE(actual, error);
        // Without an error out-parameter it only fails.
        QVERIFY(!createFabricBoardColorTransform(sourceProfile, sourceCmyk, targetProfile, targetCmyk, nullptr));
    }

    // Each case of the stage table against Little CMS applied by hand.
    void convertsThroughProfiles_data()
    {
        QTest::addColumn<QByteArray>("sourceProfile");
        QTest::addColumn<bool>("sourceCmyk");
        QTest::addColumn<QByteArray>("targetProfile");
        QTest::addColumn<bool>("targetCmyk");
        const QByteArray cmyk = profile("default_cmyk.icc");
        const QByteArray rgb = profile("a98.icc");
        QTest::newRow("cmyk profile to rgb profile") << cmyk << true << rgb << false;
        QTest::newRow("rgb profile to cmyk profile") << rgb << false << cmyk << true;
        QTest::newRow("cmyk profile to plain rgb") << cmyk << true << QByteArray() << false;
        QTest::newRow("plain rgb to cmyk profile") << QByteArray() << false << cmyk << true;
        QTest::newRow("rgb profile to plain cmyk") << rgb << false << QByteArray() << true;
        QTest::newRow("plain cmyk to cmyk profile") << QByteArray() << true << cmyk << true;
        QTest::newRow("plain rgb to plain rgb") << QByteArray() << false << QByteArray() << false;
    }

    void convertsThroughProfiles()
    {
        QFETCH(QByteArray, sourceProfile);
        QFETCH(bool, sourceCmyk);
        QFETCH(QByteArray, targetProfile);
        QFETCH(bool, targetCmyk);
        QString error;
        const auto transform =
            createFabricBoardColorTransform(sourceProfile, sourceCmyk, targetProfile, targetCmyk, &error);
        QVERIFY2(transform, qPrintable(error));

        const int inChannels = sourceCmyk ? 4 : 3;
        const int outChannels = targetCmyk ? 4 : 3;
        const int count = 64;
        std::vector<uint8_t> source(size_t(count * inChannels));
        // Because 37 is odd, i * 37 + 11 modulo 256 repeats only after 256 steps. The 256 bytes of
        // a CMYK run hold each value once and the 192 of an RGB run are distinct, so the run spans
        // light and dark pixels.
        for (size_t i = 0; i < source.size(); ++i)
            source[i] = uint8_t(i * 37 + 11);
        std::vector<uint8_t> target(size_t(count * outChannels), 0xAB);
        convertFabricBoardPixels(transform, source.data(), target.data(), count);

        // The same pipeline built directly: profile or sRGB on each side, the generic formulas on CMYK sides
        // without a profile.
        cmsHPROFILE srgb = cmsCreate_sRGBProfile();
        cmsHPROFILE from = sourceProfile.isEmpty() ? srgb
                                                   : cmsOpenProfileFromMem(sourceProfile.constData(),
                                                                           cmsUInt32Number(sourceProfile.size()));
        cmsHPROFILE to = targetProfile.isEmpty() ? srgb
                                                 : cmsOpenProfileFromMem(targetProfile.constData(),
                                                                         cmsUInt32Number(targetProfile.size()));
        // A CMYK side without a profile gives Little CMS no CMYK space to work in. The reference
        // runs that side as RGB and puts the generic formula before or after the transform.
        const bool genericIn = sourceCmyk && sourceProfile.isEmpty();
        const bool genericOut = targetCmyk && targetProfile.isEmpty();
        cmsHTRANSFORM reference = cmsCreateTransform(
            from, genericIn ? TYPE_RGB_8 : (sourceCmyk ? TYPE_CMYK_8 : TYPE_RGB_8), to,
            genericOut ? TYPE_RGB_8 : (targetCmyk ? TYPE_CMYK_8 : TYPE_RGB_8), INTENT_PERCEPTUAL,
            cmsFLAGS_NOOPTIMIZE);
        QVERIFY(reference);
        std::vector<uint8_t> input = source;
        if (genericIn) {
            input.assign(size_t(count * 3), 0);
            for (int i = 0; i < count; ++i) {
                const uint8_t* p = source.data() + i * 4;
                // The first pixel is 11, 48, 85, 122: adding the black gives 133, 170 and 207, so
                // its RGB is 122, 85, 48.
                for (int c = 0; c < 3; ++c)
                    input[size_t(i * 3 + c)] = uint8_t(255 - std::min(255, p[c] + p[3]));
            }
        }
        std::vector<uint8_t> expected(size_t(count * (genericOut ? 3 : outChannels)));
        cmsDoTransform(reference, input.data(), expected.data(), cmsUInt32Number(count));
        if (genericOut) {
            std::vector<uint8_t> cmyk(size_t(count * 4));
            approximateRgbToCmyk(expected.data(), cmyk.data(), count);
            expected = cmyk;
        }
        cmsDeleteTransform(reference);
        // The sRGB handle is skipped here and closed once below, since for plain RGB to plain RGB
        // it is both from and to.
        for (cmsHPROFILE p : { from, to }) {
            if (p != srgb)
                cmsCloseProfile(p);
        }
        cmsCloseProfile(srgb);
        QVERIFY(target == expected);
    }

    void ignoresEmptyRuns()
    {
        QString error;
        const auto transform = createFabricBoardColorTransform({}, false, profile("default_cmyk.icc"), true, &error);
        QVERIFY(transform);
        const uint8_t source[3] = { 10, 20, 30 };
        uint8_t target[4] = { 7, 7, 7, 7 };
        // A null source, a null target, a count of 0, a negative count and a null transform have
        // to return without writing; the sevens in the first and last byte show it. The other
        // arguments stay valid, so one bad argument is tested at a time.
        convertFabricBoardPixels(transform, nullptr, target, 1);
        convertFabricBoardPixels(transform, source, nullptr, 1);
        convertFabricBoardPixels(transform, source, target, 0);
        convertFabricBoardPixels(transform, source, target, -3);
        convertFabricBoardPixels(nullptr, source, target, 1);
        QCOMPARE(target[0], uint8_t(7));
        QCOMPARE(target[3], uint8_t(7));
    }
};

ZORAVI_TEST_MAIN(TestFabricBoardColorTransform)
#include "tst_fabric_board_color_transform.moc"
