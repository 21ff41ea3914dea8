// The tabulated CMYK -> sRGB pipeline built from a file's embedded profile, as the colour transform builds it once
// enough pixels went through Little CMS: the input is the profile. When a pipeline is made (evaluated directly or
// through Little CMS's stages), its results must be Little CMS's own (without optimisation) on a spread of inks; a
// difference ends the run.
#include "fuzz_driver.h"

#include "imaging/cmyk_color_transform.h"
#include "imaging/exact_cmyk_pipeline.h"
#include "support/continuous_tone.h"
#include "support/tiff_writer.h"

#include <cstdlib>
#include <vector>

#include <lcms2.h>

using namespace zoravi;

namespace {

void silentLog(cmsContext, cmsUInt32Number, const char*) {}

// Continuous tone, which the building check does not walk, every ink alone at a few levels, and random inks.
std::vector<quint32> probeInks()
{
    constexpr int width = 97;
    constexpr int height = 7;
    std::vector<quint32> pixels(size_t(width) * height);
    for (int y = 0; y < height; ++y)
        test::fillContinuousTone(y, reinterpret_cast<uint8_t*>(pixels.data() + size_t(y) * width), width, 4, 3);
    for (int channel = 0; channel < 4; ++channel) {
        for (quint32 level : { 1u, 77u, 128u, 254u })
            pixels.push_back(level << (8 * channel));
    }
    quint32 state = 0x2545f491u;
    for (int i = 0; i < 2048; ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        pixels.push_back(state);
    }
    return pixels;
}

}  // namespace

ZORAVI_FUZZ_SEEDS(exact_cmyk_pipeline)
{
    // Both shapes the pipeline is evaluated directly for: Lab (version 2, lut16) and XYZ (version 4).
    return { test::ghostscriptProfile(QStringLiteral("ps_cmyk.icc")),
             test::ghostscriptProfile(QStringLiteral("default_cmyk.icc")) };
}

ZORAVI_FUZZ_TARGET(exact_cmyk_pipeline)(const std::uint8_t* data, std::size_t size)
{
    if (size == 0 || qsizetype(size) > CmykColorTransform::maxProfileBytes)
        return 0;
    const QByteArray profileBytes(reinterpret_cast<const char*>(data), qsizetype(size));
    cmsContext context = cmsCreateContext(nullptr, nullptr);
    if (!context)
        return 0;
    cmsSetLogErrorHandlerTHR(context, silentLog);
    cmsHPROFILE profile = cmsOpenProfileFromMemTHR(context, data, cmsUInt32Number(size));
    cmsHPROFILE srgb = cmsCreate_sRGBProfileTHR(context);
    cmsHTRANSFORM reference = nullptr;
    quint32 intent = 0;
    // The colour transform's own conditions for making a transform.
    if (profile && srgb) {
        intent = cmsGetHeaderRenderingIntent(profile);
        if (intent <= 3 && cmsGetColorSpace(profile) == cmsSigCmykData
            && cmsIsIntentSupported(profile, intent, LCMS_USED_AS_INPUT)) {
            reference = cmsCreateTransformTHR(context, profile, TYPE_CMYK_8, srgb, TYPE_RGB_8, intent,
                                              cmsFLAGS_NOOPTIMIZE);
        }
    }
    if (reference) {
        if (const auto exact = ExactCmykPipeline::create(profileBytes, intent, reference)) {
            static const std::vector<quint32> inks = probeInks();
            std::vector<uchar> ours(inks.size() * 3, 0xAA);
            std::vector<uchar> expected(inks.size() * 3, 0x55);
            exact->convert(inks.data(), ours.data(), int(inks.size()));
            cmsDoTransform(reference, inks.data(), expected.data(), cmsUInt32Number(inks.size()));
            if (ours != expected)
                std::abort();
        }
        cmsDeleteTransform(reference);
    }
    if (srgb)
        cmsCloseProfile(srgb);
    if (profile)
        cmsCloseProfile(profile);
    cmsDeleteContext(context);
    return 0;
}
