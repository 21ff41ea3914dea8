#include "imaging/deep_color_transform.h"

#include <lcms2.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>

namespace zoravi {
namespace {

void silentLcmsLogHandler(cmsContext, cmsUInt32Number, const char*) {}

std::atomic<int> gridPointsSetting { 0 };

// The transforms made last, the most recently asked for first: the pages of one file and the files of one workflow
// (16-bit RGB beside 16-bit CMYK) ask for the same few again and again, and building one costs more than converting
// a preview's pixels.
struct KeptTransforms {
    std::mutex mutex;
    std::deque<std::shared_ptr<DeepColorTransform>> transforms;
};

KeptTransforms& keptTransforms()
{
    static KeptTransforms kept;
    return kept;
}

}  // namespace

void DeepColorTransform::setTableGridPointsForTesting(int points)
{
    gridPointsSetting.store(points > 0 ? std::clamp(points, 2, 255) : 0);
}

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
    const int gridPoints = gridPointsSetting.load();
    KeptTransforms& kept = keptTransforms();
    // Moves a kept twin of this one to the front; null when there is none.
    const auto find = [&]() -> std::shared_ptr<DeepColorTransform> {
        const auto at = std::find_if(kept.transforms.begin(), kept.transforms.end(), [&](const auto& transform) {
            return transform->m_channels == channels && transform->m_gridPoints == gridPoints
                && transform->m_profile == iccProfile;
        });
        if (at == kept.transforms.end())
            return nullptr;
        std::shared_ptr<DeepColorTransform> found = *at;
        kept.transforms.erase(at);
        kept.transforms.push_front(found);
        return found;
    };
    {
        const std::lock_guard lock(kept.mutex);
        if (std::shared_ptr<DeepColorTransform> found = find())
            return found;
    }
    std::shared_ptr<DeepColorTransform> transform(new DeepColorTransform);
    transform->m_channels = channels;
    transform->m_gridPoints = gridPoints;
    transform->m_profile = iccProfile;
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
            const cmsUInt32Number flags = cmsFLAGS_NOCACHE | (gridPoints > 0 ? cmsFLAGS_GRIDPOINTS(gridPoints) : 0);
            transform->m_transform = cmsCreateTransformTHR(context, input, channels == 4 ? TYPE_CMYK_16 : TYPE_RGB_16,
                                                           srgb, TYPE_RGB_8, intent, flags);
            cmsCloseProfile(srgb);
        }
    }
    cmsCloseProfile(input);
    if (!transform->m_transform)
        return nullptr;
    // Made outside the lock: another thread may have made the same one meanwhile, and twins should share one.
    const std::lock_guard lock(kept.mutex);
    if (std::shared_ptr<DeepColorTransform> found = find())
        return found;
    kept.transforms.push_front(transform);
    if (kept.transforms.size() > size_t(keptProfiles))
        kept.transforms.pop_back();
    return transform;
}

void DeepColorTransform::convert(const quint16* pixels, uchar* rgb, int count) const
{
    if (count > 0)
        cmsDoTransform(static_cast<cmsHTRANSFORM>(m_transform), pixels, rgb, cmsUInt32Number(count));
}

}  // namespace zoravi
