/*
 * Builds ICC profiles in memory with Little CMS and converts single colours between a CMYK profile
 * and sRGB. The four profile makers hand a fresh handle to one helper, which serialises and closes
 * it. The two colour functions share a one-pixel transform that picks its direction by a flag.
 */
#include "support/icc_profiles.h"

#include <lcms2.h>

namespace zoravi::test {
namespace {

// Takes ownership of the handle: it is closed here on every path, so callers must not use it
// afterwards. A null handle or a failed save gives an empty array.
QByteArray save(cmsHPROFILE profile)
{
    QByteArray bytes;
    cmsUInt32Number size = 0;
    // With a null buffer the call only reports the size needed; the second call fills the buffer.
    if (profile && cmsSaveProfileToMem(profile, nullptr, &size) && size > 0) {
        bytes.resize(qsizetype(size));
        if (!cmsSaveProfileToMem(profile, bytes.data(), &size))
            bytes.clear();
    }
    if (profile)
        cmsCloseProfile(profile);
    return bytes;
}

}  // namespace

QByteArray srgbProfile()
{
    return save(cmsCreate_sRGBProfile());
}

QByteArray grayProfile()
{
    cmsToneCurve* curve = cmsBuildGamma(nullptr, 2.2);
    const QByteArray bytes = save(cmsCreateGrayProfile(cmsD50_xyY(), curve));
    // The curve belongs to this function, not to the profile, so it is freed separately, after the
    // profile has been saved.
    cmsFreeToneCurve(curve);
    return bytes;
}

QByteArray wideRgbProfile()
{
    const cmsCIExyY white { 0.3127, 0.3290, 1.0 };
    const cmsCIExyYTRIPLE primaries { { 0.7347, 0.2653, 1.0 }, { 0.1152, 0.8264, 1.0 }, { 0.1566, 0.0177, 1.0 } };
    cmsToneCurve* curve = cmsBuildGamma(nullptr, 1.8);
    // One curve serves all three channels, so it is freed once.
    cmsToneCurve* curves[3] = { curve, curve, curve };
    const QByteArray bytes = save(cmsCreateRGBProfile(&white, &primaries, curves));
    cmsFreeToneCurve(curve);
    return bytes;
}

QByteArray labProfile()
{
    return save(cmsCreateLab4Profile(nullptr));
}

namespace {

// Runs one pixel through a transform between the CMYK profile and Little CMS's sRGB, in either direction.
bool transformOne(const QByteArray& cmykProfile, bool toCmyk, const void* in, void* out)
{
    cmsHPROFILE cmyk = cmsOpenProfileFromMem(cmykProfile.constData(), cmsUInt32Number(cmykProfile.size()));
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    bool done = false;
    if (cmyk && srgb) {
        const cmsUInt32Number intent = cmsGetHeaderRenderingIntent(cmyk);
        cmsHTRANSFORM transform = toCmyk ? cmsCreateTransform(srgb, TYPE_RGB_8, cmyk, TYPE_CMYK_16, intent, 0)
                                         : cmsCreateTransform(cmyk, TYPE_CMYK_16, srgb, TYPE_RGB_8, intent, 0);
        if (transform) {
            cmsDoTransform(transform, in, out, 1);
            cmsDeleteTransform(transform);
            done = true;
        }
    }
    if (cmyk)
        cmsCloseProfile(cmyk);
    if (srgb)
        cmsCloseProfile(srgb);
    return done;
}

}  // namespace

CmykInk cmykInkFor(const QByteArray& cmykProfile, QRgb srgb)
{
    const quint8 rgb[3] = { quint8(qRed(srgb)), quint8(qGreen(srgb)), quint8(qBlue(srgb)) };
    CmykInk ink {};
    // The result has to be checked because a profile that cannot be opened or transformed leaves
    // the output untouched.
    if (!transformOne(cmykProfile, true, rgb, ink.data()))
        return {};
    return ink;
}

QRgb srgbOfInk(const QByteArray& cmykProfile, const CmykInk& ink)
{
    quint8 rgb[3] = {};
    if (!transformOne(cmykProfile, false, ink.data(), rgb))
        return 0;
    return qRgb(rgb[0], rgb[1], rgb[2]);
}

}  // namespace zoravi::test
