// Converts 16-bit CMYK or RGB pixels to 8-bit sRGB with Little CMS, from the image's embedded profile or, for RGB
// without one, from sRGB (so the 16 to 8 bit step rounds the way Little CMS does everywhere else).
#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <memory>

namespace zoravi {

class DeepColorTransform {
public:
    static constexpr qsizetype maxProfileBytes = 4 * 1024 * 1024;
    // How many of the transforms asked for last are kept for the next call with the same profile and channels.
    static constexpr int keptProfiles = 4;

    // channels is 4 (CMYK, profile required) or 3 (RGB, empty profile means sRGB). Null when the profile is
    // oversized, unreadable or of another colour space. A call with the profile and channels of one of the
    // keptProfiles transforms asked for last gives that same transform.
    static std::shared_ptr<DeepColorTransform> create(const QByteArray& iccProfile, int channels);

    // Grid points per input of the colour table Little CMS samples the transform into, for transforms made from
    // now on (0, the default: Little CMS's own choice, 17 for CMYK and 33 for RGB). For the fuzz targets, which build
    // a transform for nearly every small image they convert: a coarse table keeps every step of making one but
    // costs a fraction of the default's sampling. Kept transforms are matched on it too.
    static void setTableGridPointsForTesting(int points);

    ~DeepColorTransform();
    DeepColorTransform(const DeepColorTransform&) = delete;
    DeepColorTransform& operator=(const DeepColorTransform&) = delete;

    // Writes `count` RGB888 pixels for `count` native-endian 16-bit pixels of `channels()` samples. Safe to call
    // from several threads at once.
    void convert(const quint16* pixels, uchar* rgb, int count) const;

    int channels() const { return m_channels; }

private:
    DeepColorTransform() = default;

    int m_channels = 0;
    int m_gridPoints = 0;
    QByteArray m_profile;
    void* m_context = nullptr;    // cmsContext
    void* m_transform = nullptr;  // cmsHTRANSFORM
};

}  // namespace zoravi
