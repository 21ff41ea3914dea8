// Illustrator files with PDF compatibility: the file read and handed to poppler, the first page measured and
// rendered at screen size on white, as the preview does.
#include "fuzz_driver.h"

#include "imaging/illustrator_preview.h"

#include <QFile>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>

#include <cstdlib>

using namespace zoravi;

namespace {

QByteArray pdf(QSizeF points, int pages, bool text)
{
    const QString path = fuzz::scratchPath(QStringLiteral("seed.pdf"));
    {
        QPdfWriter writer(path);
        writer.setPageSize(QPageSize(points, QPageSize::Point));
        writer.setPageMargins(QMarginsF(0, 0, 0, 0));
        writer.setResolution(72);
        QPainter painter(&writer);
        painter.fillRect(QRectF(points.width() / 4, points.height() / 4, points.width() / 2, points.height() / 2),
                         QColor(200, 30, 90));
        if (text)
            painter.drawText(QPointF(5, 20), QStringLiteral("印花 A1"));
        for (int i = 1; i < pages; ++i)
            writer.newPage();
    }
    return fuzz::readFile(path);
}

}  // namespace

ZORAVI_FUZZ_SEEDS(illustrator)
{
    return { pdf(QSizeF(60, 40), 1, false), pdf(QSizeF(30, 90), 2, true) };
}

ZORAVI_FUZZ_TARGET(illustrator)(const std::uint8_t* data, std::size_t size)
{
    // A shorter render limit than the program's 30 seconds: a slow page is abandoned the same way, sooner.
    setIllustratorRenderTimeLimitForTesting(3000);
    const QString path = fuzz::scratchPath(QStringLiteral("input.ai"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return 0;
    file.write(reinterpret_cast<const char*>(data), qint64(size));
    file.close();
    const Preview preview = illustratorPreview(path);
    if (preview.image.isNull() == preview.error.isEmpty())
        std::abort();
    if (preview.image.width() > previewBound || preview.image.height() > previewBound)
        std::abort();
    return 0;
}
