#include "imaging/deep_color_transform.h"

#include <lcms2.h>

#include <mutex>

namespace zoravi {
namespace {

void silentLcmsLogHandler(cmsContext, cmsUInt32Number, const char*) {}

// The last transform made: the pages of one file and the files of one workflow ask for the same one again and again,
// and building it costs more than converting a preview's pixels.
struct LastTransform {
    std::mutex mutex;
    QByteArray profile;
    std::shared_ptr<DeepColorTransform> transform;
};

LastTransform& lastTransform()
{
    static LastTransform last;
    return last;
}

}  // namespace

DeepColorTransform::~DeepColorTransform()
{
    if (m_transform)
        cmsDeleteTransform(static_cast<cmsHTRANSFORM>(m_transform));
    if (m_context)
        cmsDeleteContext(static_cast<cmsContext>(m_context));
}

std::shared_ptr<DeepColorTransform> DeepColorTransform::create(const QByteArray& iccProfile, int channels)
{
    if ((channels != 3 && channels != 4) || iccProfile.size() > maxProfileBytes
        || (channels == 4 && iccProfile.isEmpty()))
        return nullptr;
    LastTransform& last = lastTransform();
    {
        const std::lock_guard lock(last.mutex);
        if (last.transform && last.transform->m_channels == channels && last.profile == iccProfile)
            return last.transform;
    }
    std::shared_ptr<DeepColorTransform> transform(new DeepColorTransform);
    transform->m_channels = channels;
    cmsContext context = cmsCreateContext(nullptr, nullptr);
    if (!context)
        return nullptr;
    transform->m_context = context;
    cmsSetLogErrorHandlerTHR(context, silentLcmsLogHandler);

    cmsHPROFILE input = iccProfile.isEmpty()
        ? cmsCreate_sRGBProfileTHR(context)
        : cmsOpenProfileFromMemTHR(context, iccProfile.constData(), cmsUInt32Number(iccProfile.size()));
    if (!input)
        return nullptr;
    const cmsColorSpaceSignature expected = channels == 4 ? cmsSigCmykData : cmsSigRgbData;
    const cmsUInt32Number intent = cmsGetHeaderRenderingIntent(input);
    if (intent <= 3 && cmsGetColorSpace(input) == expected && cmsIsIntentSupported(input, intent, LCMS_USED_AS_INPUT)) {
        if (cmsHPROFILE srgb = cmsCreate_sRGBProfileTHR(context)) {
            // No per-transform cache: the one transform is shared by the render threads.
            transform->m_transform = cmsCreateTransformTHR(context, input, channels == 4 ? TYPE_CMYK_16 : TYPE_RGB_16,
                                                           srgb, TYPE_RGB_8, intent, cmsFLAGS_NOCACHE);
            cmsCloseProfile(srgb);
        }
    }
    cmsCloseProfile(input);
    if (!transform->m_transform)
        return nullptr;
    const std::lock_guard lock(last.mutex);
    last.profile = iccProfile;
    last.transform = transform;
    return transform;
}

void DeepColorTransform::convert(const quint16* pixels, uchar* rgb, int count) const
{
    if (count > 0)
        cmsDoTransform(static_cast<cmsHTRANSFORM>(m_transform), pixels, rgb, cmsUInt32Number(count));
}

}  // namespace zoravi
