/*
 * Sorts items into image tiles and compact tiles and gives each kind its own text layout and size.
 * For compact tiles sizeHint and initStyleOption both go through wrappedName, so the height
 * reserved and the text drawn come from the same cached line breaks. Image tiles get their label
 * from imageLabel, cut to the tile's width. Painting leaves the tile to the base class and then
 * lays the badge and the repeat frame over it.
 */
#include "gallery/folder_gallery_delegate.h"

#include "folders/file_items.h"
#include "gallery/folder_gallery_view.h"
#include "ui_theme/theme.h"

#include <QApplication>
#include <QPainter>
#include <QStyle>
#include <QTextLayout>

#include <cmath>

namespace zoravi {

namespace {

// Qt's text layout breaks a line at this character, so breaks worked out here survive until the
// style draws the text.
constexpr QChar lineSeparator(0x2028);

bool isFolder(const QModelIndex& index)
{
    return index.data(IsDirectoryRole).toBool();
}

QColor themeColor(const QString& text)
{
    return QColor::fromString(text);
}

}  // namespace

FolderGalleryDelegate::FolderGalleryDelegate(QObject* parent) : FolderFilenameDelegate(parent)
{
    // The budget is 524288 in the units of wrappedName's cost, which are roughly bytes.
    nameCache.setMaxCost(0x80000);
}

bool FolderGalleryDelegate::isCompactItem(const QModelIndex& index)
{
    return index.data(IsDirectoryRole).toBool() || index.data(NonImageRole).toBool();
}

// Breaks the whole name at the width of the item's picture and returns the joined lines with their
// total height. Returned by value, because a later insert may evict the cached entry. The height
// is rounded up so the last line is not cut: three lines of 15.2 make 45.6 and give 46.
FolderGalleryDelegate::WrappedName FolderGalleryDelegate::wrappedName(const QStyleOptionViewItem& option,
                                                                       const QModelIndex& index) const
{
    const int width = isFolder(index) ? 72 : 48;
    const int dpi = option.widget ? option.widget->logicalDpiY() : 96;
    const QString name = index.data(Qt::DisplayRole).toString();
    // Holds everything the line breaks and the height depend on; a new input to the layout has to
    // join it, or stale results come back. The null characters keep neighbouring fields apart: dpi
    // 96 and width 72 would otherwise read 9672.
    const QString key = name + QChar(0) + option.font.key() + QChar(0) + QString::number(dpi) + QChar(0)
        + QString::number(width);
    if (const WrappedName* hit = nameCache.object(key))
        return *hit;

    QTextLayout layout(name, option.font, option.widget);
    QTextOption textOption;
    textOption.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(textOption);
    QStringList lines;
    qreal height = 0;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        lines.append(name.mid(line.textStart(), line.textLength()));
        height += line.height();
    }
    layout.endLayout();
    WrappedName result { lines.join(lineSeparator), int(std::ceil(height)) };

    // Two bytes for each UTF-16 unit plus a flat 96 for the entry itself: a key of 40 and a text
    // of 11 cost 198. The cache owns what is inserted and would at once delete an entry above its
    // whole budget, so such a one is not offered.
    const qsizetype cost = (key.size() + result.text.size()) * 2 + 96;
    if (cost <= nameCache.maxCost())
        nameCache.insert(key, new WrappedName(result), cost);
    return result;
}

QString FolderGalleryDelegate::imageLabel(const QString& name, const QFont& font, int width)
{
    const QFontMetrics metrics(font);
    if (width <= 0 || metrics.horizontalAdvance(name) <= width)
        return name;
    QTextLayout layout(name, font);
    QTextOption textOption;
    textOption.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(textOption);
    layout.beginLayout();
    // Only the first line is laid out, to learn how many characters it takes; what follows is
    // elided as one piece.
    QTextLine first = layout.createLine();
    first.setLineWidth(width);
    const int firstLength = first.textLength();
    layout.endLayout();
    // The layout may fit the whole name on one line although the metrics found it too wide, or fit
    // nothing. There is no second line to make then, so the name is elided on one.
    if (firstLength <= 0 || firstLength >= name.size())
        return metrics.elidedText(name, Qt::ElideMiddle, width);
    const QString rest = name.mid(firstLength);
    return name.left(firstLength).trimmed() + lineSeparator + metrics.elidedText(rest, Qt::ElideMiddle, width);
}

void FolderGalleryDelegate::initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const
{
    FolderFilenameDelegate::initStyleOption(option, index);
    if (!isCompactItem(index)) {
        // The view's one elided line cut the very part that tells similar names apart.
        const QWidget* widget = option->widget;
        // The style leaves this margin at both sides of the text, so it comes off twice: a tile of
        // 160 with a margin of 3 leaves 152 after the spare 2 pixels.
        const QStyle* style = widget ? widget->style() : QApplication::style();
        const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, option, widget) + 1;
        // Without a valid rectangle the size stored in the model stands in; with neither, the
        // base's text stays as it is.
        const QSize tile = option->rect.isValid() ? option->rect.size() : index.data(Qt::SizeHintRole).toSize();
        if (option->text.isEmpty() || !tile.isValid())
            return;
        // A pixel to spare: the style lays the text out with QTextLayout, which may measure a hair wider.
        option->text = imageLabel(option->text, option->font, tile.width() - 2 * margin - 2);
        option->features |= QStyleOptionViewItem::WrapText;
        // The label is already cut to fit; a second elision by the style could take away the end
        // that was kept.
        option->textElideMode = Qt::ElideNone;
        return;
    }
    option->features |= QStyleOptionViewItem::WrapText;
    option->decorationSize = isFolder(index) ? QSize(72, 72) : QSize(48, 48);
    option->textElideMode = Qt::ElideNone;
    option->text = wrappedName(*option, index).text;
}

QSize FolderGalleryDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    if (!isCompactItem(index)) {
        // Room for the second line of the name on every image tile, so that rows stay even.
        const QSize tile = FolderFilenameDelegate::sizeHint(option, index);
        return QSize(tile.width(), tile.height() + QFontMetrics(option.font).lineSpacing());
    }
    // Calls the base version by name: only the item's font is needed here, and wrappedName reads
    // the name from the index, not from the option's text.
    QStyleOptionViewItem measured = option;
    FolderFilenameDelegate::initStyleOption(&measured, index);
    const int nameHeight = wrappedName(measured, index).height;
    // The picture's 72 pixels plus 12 for spacing, with a floor for short names: a name 40 high
    // gives 124, one 10 high gives 100 instead of 94. Other files do the same with 48, 12 and 76.
    if (isFolder(index))
        return QSize(84, std::max(nameHeight + 84, 100));
    return QSize(60, std::max(nameHeight + 60, 76));
}

void FolderGalleryDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                  const QModelIndex& index) const
{
    FolderFilenameDelegate::paint(painter, option, index);
    const QRect& r = option.rect;

    // In a widget of another class the cast gives null and no badge is drawn, though the frame
    // below still is.
    if (const auto* view = qobject_cast<const FolderGalleryView*>(option.widget)) {
        const FolderGalleryView::FileMark mark = view->fileMark(index.data(Qt::UserRole).toString());
        if (!mark.text.isEmpty()) {
            painter->save();
            painter->setRenderHint(QPainter::Antialiasing);
            QFont font = option.font;
            font.setPixelSize(11);
            font.setWeight(QFont::Bold);
            painter->setFont(font);
            const QFontMetrics metrics(font);
            // Seven pixels at each side of the text, but never wider than the tile less 3 at each
            // edge. In a tile of 100, a text of 60 gets a badge of 74; one of 120 gets 94 and is
            // elided to 84.
            const int w = std::min(metrics.horizontalAdvance(mark.text) + 14, r.width() - 6);
            const QRect badge(r.right() - w - 3, r.top() + 3, w, 21);
            QPen pen(mark.color, 1, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin);
            painter->setPen(pen);
            painter->setBrush(themeColor(ui_theme::colors().control));
            painter->drawRoundedRect(badge, 7, 7);
            painter->drawText(badge, Qt::AlignCenter, metrics.elidedText(mark.text, Qt::ElideRight, w - 10));
            painter->restore();
        }
    }

    // An item without this role gets no frame, and neither does a value outside 0 to 2, which
    // leaves the colour empty.
    const QVariant verdict = index.data(RepeatStateRole);
    if (verdict.isValid()) {
        const ui_theme::ThemeColors& colors = ui_theme::colors();
        QString colour;
        switch (verdict.toInt()) {
        case 0: colour = colors.statusSuccess; break;
        case 1: colour = colors.statusWarning; break;
        case 2: colour = colors.statusError; break;
        default: break;
        }
        if (!colour.isEmpty()) {
            painter->save();
            painter->setBrush(Qt::NoBrush);
            painter->setPen(QPen(themeColor(colour), 2, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
            // The 2-pixel stroke is centred on the rectangle's edge, so the rectangle is drawn in
            // from the tile's border to keep the stroke inside.
            painter->drawRect(QRect(r.left() + 1, r.top() + 1, r.width() - 3, r.height() - 3));
            painter->restore();
        }
    }
}

}  // namespace zoravi

#include "moc_folder_gallery_delegate.cpp"
