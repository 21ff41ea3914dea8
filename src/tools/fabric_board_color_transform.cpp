/*
 * Chooses one of four conversion routes when a transform is built, then runs that route on each
 * batch of pixels. createFabricBoardColorTransform() opens and checks the profiles and sets at
 * most one of the handles direct, toSrgb and fromSrgb in State; convertFabricBoardPixels() picks
 * the route by which one is set. With none set, both sides are CMYK without a profile and the
 * bytes are copied. An RGB side without a profile counts as sRGB, while a single CMYK side without
 * one is reached through sRGB and an approximate formula.
 */
#include "tools/fabric_board_color_transform.h"

#include <lcms2.h>

#include <algorithm>

namespace zoravi {

struct FabricBoardColorTransform::State {
    cmsContext context = nullptr;
    cmsHTRANSFORM direct = nullptr;
    cmsHTRANSFORM toSrgb = nullptr;
    cmsHTRANSFORM fromSrgb = nullptr;
    bool sourceCmyk = false;
    bool targetCmyk = false;
    QByteArray scratch;

    // The transforms were created in the context, so they are deleted before it.
    ~State()
    {
        for (cmsHTRANSFORM transform : { direct, toSrgb, fromSrgb }) {
            if (transform)
                cmsDeleteTransform(transform);
        }
        if (context)
            cmsDeleteContext(context);
    }
};

FabricBoardColorTransform::FabricBoardColorTransform(std::unique_ptr<State> state) : m_state(std::move(state)) {}

// Defined here, where State is complete, because the unique_ptr member needs the full type to
// delete it.
FabricBoardColorTransform::~FabricBoardColorTransform() = default;

namespace {

// Drops Little CMS messages; the build notices a failure by a null handle instead.
void ignoreLcmsError(cmsContext, cmsUInt32Number, const char*) {}

// Closes the profiles opened while building, whatever way the build ends.
class Profiles {
public:
    ~Profiles()
    {
        for (cmsHPROFILE profile : { source, target, srgb }) {
            if (profile)
                cmsCloseProfile(profile);
        }
    }
    cmsHPROFILE source = nullptr;
    cmsHPROFILE target = nullptr;
    cmsHPROFILE srgb = nullptr;
};

cmsHPROFILE openProfile(cmsContext context, const QByteArray& bytes)
{
    return cmsOpenProfileFromMemTHR(context, bytes.constData(), cmsUInt32Number(bytes.size()));
}

bool matchesMode(cmsHPROFILE profile, bool cmyk)
{
    return cmsGetColorSpace(profile) == (cmyk ? cmsSigCmykData : cmsSigRgbData);
}

// Gives every failed build step the same exit: the reason as UTF-8 text if the caller wants it,
// and a null result.
std::shared_ptr<FabricBoardColorTransform> fail(QString* error, const char* text)
{
    if (error)
        *error = QString::fromUtf8(text);
    return nullptr;
}

// Ink and black simply add up, capped at 255: C = 50 with K = 30 gives red 175, and C = 100 with K
// = 200 gives red 0.
void approximateCmykToRgb(const uint8_t* cmyk, uint8_t* rgb, int count)
{
    for (int i = 0; i < count; ++i, cmyk += 4, rgb += 3) {
        const int k = cmyk[3];
        rgb[0] = uint8_t(255 - std::min(255, cmyk[0] + k));
        rgb[1] = uint8_t(255 - std::min(255, cmyk[1] + k));
        rgb[2] = uint8_t(255 - std::min(255, cmyk[2] + k));
    }
}

}  // namespace

std::shared_ptr<FabricBoardColorTransform> createFabricBoardColorTransform(const QByteArray& sourceProfile,
                                                                           bool sourceCmyk,
                                                                           const QByteArray& targetProfile,
                                                                           bool targetCmyk, QString* error)
{
    auto state = std::make_unique<FabricBoardColorTransform::State>();
    state->sourceCmyk = sourceCmyk;
    state->targetCmyk = targetCmyk;
    state->context = cmsCreateContext(nullptr, nullptr);
    if (!state->context)
        return fail(error, "无法初始化 ICC 色彩管理。");
    cmsSetLogErrorHandlerTHR(state->context, ignoreLcmsError);
    cmsContext context = state->context;

    // Declared after state, so a failed build closes the profiles before state deletes their
    // context. After success they close as well, since a finished transform no longer needs them.
    Profiles profiles;
    // Empty bytes leave the handle null, which means "no profile" from here on; bytes that do not
    // open as a profile end the build.
    if (!sourceProfile.isEmpty() && !(profiles.source = openProfile(context, sourceProfile)))
        return fail(error, "ICC 配置无法读取。");
    if (!targetProfile.isEmpty() && !(profiles.target = openProfile(context, targetProfile)))
        return fail(error, "ICC 配置无法读取。");
    // A profile of another colour space would not fit the channel layout given to Little CMS
    // below.
    if ((profiles.source && !matchesMode(profiles.source, sourceCmyk))
        || (profiles.target && !matchesMode(profiles.target, targetCmyk)))
        return fail(error, "ICC 配置与 TIFF 色彩模式不匹配。");
    profiles.srgb = cmsCreate_sRGBProfileTHR(context);
    if (!profiles.srgb)
        return fail(error, "无法创建 sRGB 转换配置。");

    // In these 8-bit formats CMYK runs from 0 for no ink to 255 for full ink, the same scale as
    // the approximate formulas.
    const cmsUInt32Number sourceFormat = sourceCmyk ? TYPE_CMYK_8 : TYPE_RGB_8;
    const cmsUInt32Number targetFormat = targetCmyk ? TYPE_CMYK_8 : TYPE_RGB_8;
    const cmsUInt32Number intent = INTENT_PERCEPTUAL;
    const cmsUInt32Number flags = cmsFLAGS_NOOPTIMIZE;
    auto build = [&](cmsHPROFILE from, cmsUInt32Number fromFormat, cmsHPROFILE to, cmsUInt32Number toFormat) {
        return cmsCreateTransformTHR(context, from, fromFormat, to, toFormat, intent, flags);
    };

    bool built = false;
    const bool sourceGenericCmyk = sourceCmyk && !profiles.source;
    const bool targetGenericCmyk = targetCmyk && !profiles.target;
    if (sourceGenericCmyk && targetGenericCmyk) {
        // No handle is set on purpose: convertFabricBoardPixels() takes their absence as the sign
        // to copy.
        built = true;  // plain copy
    } else if (sourceGenericCmyk) {
        // A target without a profile can only be RGB in this branch, so sRGB stands in for it.
        state->fromSrgb = build(profiles.srgb, TYPE_RGB_8, profiles.target ? profiles.target : profiles.srgb,
                                targetFormat);
        built = state->fromSrgb != nullptr;
    } else if (targetGenericCmyk) {
        state->toSrgb = build(profiles.source ? profiles.source : profiles.srgb, sourceFormat, profiles.srgb,
                              TYPE_RGB_8);
        built = state->toSrgb != nullptr;
    } else {
        // Any profile still absent here belongs to an RGB side, as both generic CMYK cases are
        // handled above.
        state->direct = build(profiles.source ? profiles.source : profiles.srgb, sourceFormat,
                              profiles.target ? profiles.target : profiles.srgb, targetFormat);
        built = state->direct != nullptr;
    }
    if (!built)
        return fail(error, "无法建立该 TIFF 的 ICC 转换。");
    return std::make_shared<FabricBoardColorTransform>(std::move(state));
}

void convertFabricBoardPixels(const std::shared_ptr<FabricBoardColorTransform>& transform, const uint8_t* source,
                              uint8_t* target, int count)
{
    if (!transform || !source || !target || count <= 0)
        return;
    FabricBoardColorTransform::State& state = transform->state();
    const auto pixels = cmsUInt32Number(count);
    if (state.direct) {
        cmsDoTransform(state.direct, source, target, pixels);
        return;
    }
    if (state.toSrgb || state.fromSrgb) {
        // Holds the RGB pixels between the two steps, 3 bytes each, so 1000 pixels need 3000
        // bytes. It grows on demand and is not shrunk here, so later batches of the same size need
        // no allocation.
        if (state.scratch.size() < qsizetype(count) * 3)
            state.scratch.resize(qsizetype(count) * 3);
        auto* rgb = reinterpret_cast<uint8_t*>(state.scratch.data());
        if (state.toSrgb) {
            cmsDoTransform(state.toSrgb, source, rgb, pixels);
            approximateRgbToCmyk(rgb, target, count);
        } else {
            approximateCmykToRgb(source, rgb, count);
            cmsDoTransform(state.fromSrgb, rgb, target, pixels);
        }
        return;
    }
    // Reached only when both sides are CMYK without a profile, hence 4 bytes per pixel on either
    // side.
    std::copy_n(source, qsizetype(count) * 4, target);
}

void approximateRgbToCmyk(const uint8_t* rgb, uint8_t* cmyk, int count)
{
    if (!rgb || !cmyk)
        return;
    for (int i = 0; i < count; ++i, rgb += 3, cmyk += 4) {
        // The brightest channel sets black, and the inks are measured relative to it. RGB 200,
        // 100, 50 gives m = 200 and so C 0, M 127, Y 191, K 55, with fractions cut off.
        const int m = std::max({ rgb[0], rgb[1], rgb[2] });
        // Pure black becomes black ink alone; without this branch the divisions below would divide
        // by zero.
        if (m == 0) {
            cmyk[0] = cmyk[1] = cmyk[2] = 0;
            cmyk[3] = 255;
            continue;
        }
        cmyk[0] = uint8_t((m - rgb[0]) * 255 / m);
        cmyk[1] = uint8_t((m - rgb[1]) * 255 / m);
        cmyk[2] = uint8_t((m - rgb[2]) * 255 / m);
        cmyk[3] = uint8_t(255 - m);
    }
}

}  // namespace zoravi
