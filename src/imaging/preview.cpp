/*
 * Supplies the small shared pieces around Preview: its registration for queued signals, the
 * failure form that carries just an error text, the list of accepted suffixes with the file
 * filters derived from it, and the resolution an image records.
 */
#include "imaging/preview.h"

#include <cmath>

namespace zoravi {
namespace {

// Records travel through queued signals by this name.
const int previewMetaType = qRegisterMetaType<Preview>("zoravi::Preview");

}  // namespace

Preview Preview::failure(const QString& error)
{
    Preview preview;
    preview.error = error;
    return preview;
}

const QStringList& supportedImageSuffixes()
{
    static const QStringList suffixes {
        QStringLiteral("tif"), QStringLiteral("tiff"), QStringLiteral("psd"), QStringLiteral("png"),
        QStringLiteral("jpg"), QStringLiteral("jpeg"), QStringLiteral("bmp"), QStringLiteral("webp"),
        QStringLiteral("ai"),  QStringLiteral("eps"),  QStringLiteral("jch"),
    };
    return suffixes;
}

QStringList supportedImageFilters()
{
    QStringList filters;
    for (const QString& suffix : supportedImageSuffixes())
        filters.append(QStringLiteral("*.") + suffix);
    return filters;
}

// Returns 0 for "not recorded". Qt gives images without a resolution a default, read here from a
// fresh image, so a file that really records that value also yields 0. Otherwise 11811 dots per
// metre x 0.0254 = 299.9994, rounded to 300.
int recordedDpi(const QImage& image)
{
    const int defaultDotsPerMeter = QImage(1, 1, QImage::Format_RGBA8888).dotsPerMeterX();
    const int dotsPerMeter = image.dotsPerMeterX();
    if (dotsPerMeter < 1 || dotsPerMeter == defaultDotsPerMeter)
        return 0;
    return int(std::lround(dotsPerMeter * 0.0254));
}

}  // namespace zoravi
