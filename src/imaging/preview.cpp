#include "imaging/preview.h"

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

}  // namespace zoravi
