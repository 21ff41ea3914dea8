/*
 * Writes test images and plays a drag onto a widget by sending it the enter and drop events
 * directly, without a drag by the window system.
 */
#include "drop_fixtures.h"

#include "support/continuous_tone.h"

#include <QApplication>
#include <QDir>
#include <QDropEvent>
#include <QFileInfo>
#include <QImage>
#include <QMimeData>
#include <QWidget>

#include <memory>

namespace zoravi::test {

QString writeTonePng(const QString& path, int width, int height, quint32 seed)
{
    QDir().mkpath(QFileInfo(path).path());
    QImage image(width, height, QImage::Format_RGB888);
    // Filled row by row because QImage pads each row to 4 bytes: at width 5 a row holds 15 bytes
    // of pixels but takes 16.
    for (int y = 0; y < height; ++y)
        fillContinuousTone(y, image.scanLine(y), width, 3, seed);
    return image.save(path, "PNG") ? path : QString();
}

QMimeData* urlData(const QList<QUrl>& urls)
{
    auto* data = new QMimeData;
    data->setUrls(urls);
    return data;
}

bool dragAndDrop(QWidget* widget, QMimeData* data)
{
    // The events only borrow the mime data, so it has to outlive both; it is freed on either
    // return.
    const std::unique_ptr<QMimeData> owned(data);
    const QPoint at = widget->rect().center();
    QDragEnterEvent enter(at, Qt::CopyAction | Qt::MoveAction, owned.get(), Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(widget, &enter);
    if (!enter.isAccepted())
        return false;
    QDropEvent drop(QPointF(at), Qt::CopyAction | Qt::MoveAction, owned.get(), Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(widget, &drop);
    return drop.isAccepted();
}

}  // namespace zoravi::test
