/*
 * Draws a placement's file name as red text with a white outline into a small transparent image
 * and works out where that image lies on the board. renderBoardCaptions() walks the placements and
 * calls renderCaption() only when its cache has no entry for the key. The cache holds an offset
 * from the placement's corner instead of a board position, so copies of a print can reuse it.
 * Empty results are cached too and yield no caption.
 */
#include "tools/fabric_board_captions.h"

#include "platform/cjk_font.h"
#include "tools/fabric_board_pattern_sampler.h"

#include <QFileInfo>
#include <QFont>
#include <QPainter>
#include <QPainterPath>
#include <QPen>

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>

namespace zoravi {

namespace {

struct RenderedCaption {
    QImage image;
    QPoint offset;
};

using CaptionKey = std::tuple<int, int, int, bool>;

RenderedCaption renderCaption(const FabricBoardSource& source, const FabricBoardPlacement& placement)
{
    const QRect target = placementTargetRect(source, placement);
    const int a = target.right() - target.left() + 1;
    const int t = target.bottom() - target.top() + 1;
    if (a < 0 || t < 0)
        return {};
    // The margin is a fiftieth of a side from 100 pixels up, otherwise 1 pixel, and at most half
    // the side: 500 gives 10, 60 gives 1, and 1 gives 0.
    const int mx = std::min(a > 99 ? a / 50 : 1, a / 2);
    const int my = std::min(t > 99 ? t / 50 : 1, t / 2);
    const int availableWidth = a - 2 * mx;
    const int availableHeight = t - 2 * my;
    const QString text = QFileInfo(source.path).completeBaseName();
    if (availableWidth < 0 || availableHeight < 0 || text.isEmpty())
        return {};

    // An available area of 2200 by 900 gives min(100, 300, 1800) = 100. The floor of 8 may be too
    // large for a tiny print; the scale below then shrinks the text.
    const int fontSize =
        std::max(8, std::min({ std::max(availableWidth, availableHeight) / 22, availableHeight / 3, 1800 }));
    QFont font = platform::cjkFont(QStringLiteral("SimSun"));
    font.setPixelSize(fontSize);
    font.setWeight(QFont::Bold);

    QPainterPath path;
    path.addText(QPointF(0, 0), font, text);
    // A name without visible outlines has empty bounds; leaving here also keeps the divisions
    // below from dividing by zero.
    const QRectF bounds = path.boundingRect();
    if (bounds.width() <= 0 || bounds.height() <= 0)
        return {};

    // Room for the outline grows with fonts above 650 pixels: 1300 gives r = 2, inset 2 and pad 4.
    // Smaller fonts keep 1, 1 and 2.
    double r = fontSize / 650.0;
    int inset = 1;
    int pad = 2;
    if (r > 1) {
        inset = int(std::ceil(r));
        pad = 2 * inset;
    } else {
        r = 1;
    }
    const double scale = std::min({ 1.0, std::max(1, availableWidth - pad) / bounds.width(),
                                    std::max(1, availableHeight - pad) / bounds.height() });
    QTransform transform;
    // Points are scaled first and then moved, so the top-left of the text bounds lands at (inset,
    // inset).
    transform.translate(inset - bounds.x() * scale, inset - bounds.y() * scale);
    transform.scale(scale, scale);
    const QPainterPath placed = transform.map(path);

    QImage image(std::min(availableWidth, int(std::ceil(bounds.width() * scale)) + pad),
                 std::min(availableHeight, int(std::ceil(bounds.height() * scale)) + pad), QImage::Format_ARGB32);
    if (image.isNull())
        return {};
    image.fill(Qt::transparent);
    {
        // The inner block ends the painter before the image is returned.
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::TextAntialiasing);
        const double wanted = fontSize * scale / 12;
        const double penWidth = wanted > 0.25 ? std::min(wanted, r) : 0.25;
        QPen outline(Qt::white, penWidth);
        outline.setJoinStyle(Qt::RoundJoin);
        // The stroke goes first, so the red fill covers its inner half and white remains only
        // around the letters.
        painter.strokePath(placed, outline);
        painter.fillPath(placed, QColor(Qt::red));
    }
    const QPoint offset(target.right() + 1 - mx - image.width() - placement.x,
                        target.bottom() + 1 - my - image.height() - placement.y);
    return { image, offset };
}

}  // namespace

std::vector<BoardCaption> renderBoardCaptions(const std::vector<FabricBoardSource>& sources,
                                              const std::vector<FabricBoardPlacement>& placements)
{
    std::vector<BoardCaption> captions;
    std::map<CaptionKey, RenderedCaption> cache;
    for (const FabricBoardPlacement& placement : placements) {
        if (placement.sourceIndex < 0 || size_t(placement.sourceIndex) >= sources.size())
            continue;
        const CaptionKey key{ placement.sourceIndex, placement.width, placement.height, placement.rotated };
        auto found = cache.find(key);
        if (found == cache.end())
            found = cache.emplace(key, renderCaption(sources[size_t(placement.sourceIndex)], placement)).first;
        if (!found->second.image.isNull())
            captions.push_back({ QPoint(placement.x, placement.y) + found->second.offset, found->second.image });
    }
    return captions;
}

}  // namespace zoravi
