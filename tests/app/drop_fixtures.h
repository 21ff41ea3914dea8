// Files and drags of the workspace drop tests: continuous-tone PNGs to drop, and a drag of URLs sent to a widget
// as the window system delivers a drop.
#pragma once

#include <QList>
#include <QString>
#include <QUrl>

class QMimeData;
class QWidget;

namespace zoravi::test {

// A PNG of continuous-tone content (its folder made first); seed varies the picture. The path, empty on failure.
QString writeTonePng(const QString& path, int width, int height, quint32 seed);

// New mime data carrying the URLs, as a file manager's drag does; the caller owns it.
QMimeData* urlData(const QList<QUrl>& urls);

// Sends a drag enter and, when it was accepted, a drop of data to the widget's centre; whether the drop was
// accepted. Takes data over.
bool dragAndDrop(QWidget* widget, QMimeData* data);

}  // namespace zoravi::test
