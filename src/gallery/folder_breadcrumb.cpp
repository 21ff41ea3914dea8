/*
 * Shows a folder's path as one row of clickable segments that scrolls sideways when it is wider
 * than the view. FolderBreadcrumb is the scroll area: it makes the path absolute, skips one it
 * already shows and hands the rest to PathSegments, which rebuilds segment paths, labels and
 * rectangles together. A click or key picks an index into these parallel lists, and the path found
 * there goes through the activate callback out as directoryRequested. Activating a segment does
 * not change the row by itself; that takes a call of setPath.
 */
#include "gallery/folder_breadcrumb.h"

#include "platform/file_name_codec.h"
#include "ui_theme/controller.h"
#include "ui_theme/theme.h"

#include <QDir>
#include <QFileInfo>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTimer>
#include <QWheelEvent>

#include <functional>

namespace zoravi {

namespace {

// One pixel stays free above and below a segment: 1 + 26 + 1 makes the row height of 28.
constexpr int segmentTop = 1;
constexpr int segmentHeight = 26;
constexpr int rowHeight = 28;
// The total for both sides; the centred text gets 5 pixels on each.
constexpr int labelPadding = 10;
constexpr int separatorWidth = 10;

// The row itself: lays out one rectangle per segment, paints them, and turns clicks and keys into activations.
class PathSegments : public QWidget {
public:
    PathSegments(QScrollArea* area, std::function<void(const QString&)> activate)
        : QWidget(area), area(area), activate(std::move(activate))
    {
    }

    // Also run again with an unchanged path when the font changes, because the rectangles depend
    // on the text widths. Hover and keyboard position are reset, as their indices may no longer
    // fit.
    void setPath(const QString& newPath)
    {
        path = newPath;
        segmentPaths.clear();
        labels.clear();
        rects.clear();
        hovered = -1;
        focused = -1;
        if (!path.isEmpty()) {
            // Climbs to the root, which is its own parent and so ends the loop: /data/photos
            // yields "/", "/data", "/data/photos".
            QString cur = QDir::cleanPath(path);
            while (true) {
                segmentPaths.prepend(cur);
                const QString parent = QFileInfo(cur).absolutePath();
                if (parent == cur)
                    break;
                cur = parent;
            }
            // The root has no file name, so its label is the path itself. Only labels go through
            // displayFileName; segmentPaths keeps the names used for activation.
            for (qsizetype i = 0; i < segmentPaths.size(); ++i)
                labels.append(i == 0 ? QDir::toNativeSeparators(segmentPaths.at(i))
                                     : platform::displayFileName(QFileInfo(segmentPaths.at(i)).fileName()));
        }
        const QFontMetrics metrics = fontMetrics();
        int x = 0;
        for (qsizetype i = 0; i < labels.size(); ++i) {
            // A text 40 pixels wide makes a cell from 0 to 50, and after a separator the next cell
            // starts at 60.
            const int w = metrics.horizontalAdvance(labels.at(i));
            rects.append(QRect(x, segmentTop, w + labelPadding, segmentHeight));
            x += w + labelPadding;
            if (hasSeparatorAfter(i))
                x += separatorWidth;
        }
        // The scroll area does not resize this widget, so its fixed size sets the scroll range. An
        // empty path still leaves a width of 1.
        setFixedSize(std::max(x, 1), rowHeight);
        update();
    }

protected:
    void mouseReleaseEvent(QMouseEvent* event) override
    {
        const int index = segmentAt(event->position().toPoint());
        if (index >= 0 && event->button() == Qt::LeftButton)
            activate(segmentPaths.at(index));
    }

    void mouseMoveEvent(QMouseEvent* event) override
    {
        hovered = segmentAt(event->position().toPoint());
        setCursor(hovered >= 0 ? Qt::PointingHandCursor : Qt::ArrowCursor);
        update();
    }

    void leaveEvent(QEvent*) override
    {
        hovered = -1;
        update();
    }

    void focusInEvent(QFocusEvent* event) override
    {
        QWidget::focusInEvent(event);
        // Keyboard use starts at the deepest folder; with no segments this gives -1.
        focused = int(segmentPaths.size()) - 1;
        update();
    }

    void focusOutEvent(QFocusEvent* event) override
    {
        QWidget::focusOutEvent(event);
        update();
    }

    void keyPressEvent(QKeyEvent* event) override
    {
        if (segmentPaths.isEmpty())
            return QWidget::keyPressEvent(event);
        switch (event->key()) {
        case Qt::Key_Space:
        case Qt::Key_Return:
            if (focused < 0)
                return QWidget::keyPressEvent(event);
            activate(segmentPaths.at(focused));
            return;
        case Qt::Key_Left:
        case Qt::Key_Right: {
            // After setPath focused is -1 while the row may still have the focus; either arrow key
            // then lands on segment 0.
            focused = event->key() == Qt::Key_Left ? std::max(focused - 1, 0)
                                                   : std::min(focused + 1, int(segmentPaths.size()) - 1);
            const QRect& rect = rects.at(focused);
            // Brings the middle of the segment into view with 10 pixels beside it, not the whole
            // of a long label; 14 is half the row height.
            area->ensureVisible((rect.left() + rect.right()) / 2, 14, 10, 0);
            update();
            return;
        }
        default:
            return QWidget::keyPressEvent(event);
        }
    }

    void paintEvent(QPaintEvent*) override
    {
        const ui_theme::ThemeColors& colors = ui_theme::colors();
        const QColor text = QColor::fromString(colors.text);
        const QColor highlighted = QColor::fromString(colors.accentBorder);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        for (qsizetype i = 0; i < rects.size(); ++i) {
            const QRect& rect = rects.at(i);
            if (i == hovered || (hasFocus() && i == focused)) {
                painter.setPen(Qt::NoPen);
                painter.setBrush(QColor::fromString(colors.hover));
                painter.drawRoundedRect(rect, 5, 5);
                painter.setPen(highlighted);
            } else {
                painter.setPen(text);
            }
            painter.drawText(rect, Qt::AlignCenter, labels.at(i));
            if (hasSeparatorAfter(i)) {
                painter.setPen(QColor::fromString(colors.muted));
                painter.drawText(QRect(rect.right() + 1, segmentTop, separatorWidth, segmentHeight), Qt::AlignCenter,
                                 QString(QDir::separator()));
            }
        }
    }

    void changeEvent(QEvent* event) override
    {
        QWidget::changeEvent(event);
        if (event->type() == QEvent::FontChange)
            setPath(path);
    }

private:
    // The root's label ends with the separator itself, so no separator cell follows it.
    bool hasSeparatorAfter(qsizetype index) const
    {
        return index + 1 < labels.size() && !labels.at(index).endsWith(QDir::separator());
    }

    // Separators and the free pixel rows at top and bottom belong to no segment and give -1.
    int segmentAt(const QPoint& position) const
    {
        for (qsizetype i = 0; i < rects.size(); ++i) {
            if (rects.at(i).contains(position))
                return int(i);
        }
        return -1;
    }

    QScrollArea* area;
    std::function<void(const QString&)> activate;
    QStringList segmentPaths;
    QStringList labels;
    QString path;
    QList<QRect> rects;
    int hovered = -1;
    int focused = -1;
};

}  // namespace

FolderBreadcrumb::FolderBreadcrumb(QWidget* parent) : QScrollArea(parent)
{
    setObjectName(QStringLiteral("folderBreadcrumb"));
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    setMinimumWidth(0);
    setMinimumHeight(28);
    setMaximumHeight(42);
    // The rules match by object name, so both names set in this constructor must stay in step with
    // them.
    setStyleSheet(QStringLiteral("QScrollArea#folderBreadcrumb, QWidget#folderBreadcrumbSegments "
                                 "{ background: transparent; border: none; }"));

    auto* segments = new PathSegments(this, [this](const QString& directory) { emit directoryRequested(directory); });
    segments->setMouseTracking(true);
    segments->setFocusPolicy(Qt::StrongFocus);
    segments->setAccessibleName(QStringLiteral("当前文件夹路径"));
    ui_theme::installThemeHook(segments, [segments] { segments->update(); });
    segments->setObjectName(QStringLiteral("folderBreadcrumbSegments"));
    segments->setPath(QString());
    setWidget(segments);
    setWidgetResizable(false);
}

void FolderBreadcrumb::setPath(const QString& path)
{
    // An empty path stays empty here, because QDir would take it for the current directory.
    const QString absolute = path.isEmpty() ? QString() : QDir(path).absolutePath();
    if (absolute == currentPath)
        return;
    currentPath = absolute;
    setToolTip(QDir::toNativeSeparators(absolute));
    // The cast holds because the constructor installs a PathSegments and nothing here replaces it.
    static_cast<PathSegments*>(widget())->setPath(absolute);
    // Waits for the next turn of the event loop so that the bar's range can follow the new row
    // width, then shows the deepest folder. With this as context, the call is dropped if the
    // breadcrumb is destroyed first.
    QTimer::singleShot(0, this, [this] { horizontalScrollBar()->setValue(horizontalScrollBar()->maximum()); });
}

void FolderBreadcrumb::wheelEvent(QWheelEvent* event)
{
    QScrollBar* bar = horizontalScrollBar();
    if (bar->maximum() <= 0)
        return QScrollArea::wheelEvent(event);
    // The first nonzero delta wins: pixels before angles, horizontal before vertical, so a plain
    // vertical wheel moves the row sideways. A notch of -120 gives -40 and scrolls 40 pixels
    // towards the end of the path.
    int delta = event->pixelDelta().x();
    if (delta == 0)
        delta = event->pixelDelta().y();
    if (delta == 0)
        delta = event->angleDelta().x() / 3;
    if (delta == 0)
        delta = event->angleDelta().y() / 3;
    bar->setValue(bar->value() - delta);
    event->accept();
}

}  // namespace zoravi

#include "moc_folder_breadcrumb.cpp"
