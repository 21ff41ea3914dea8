// The window that shows 2 to 8 images side by side, each on its own canvas, read one after another in the
// background, and keeps their zoom and focus point in step: zooming or panning one moves all the others.
#pragma once

#include "gallery/preview_reader.h"
#include "imaging/preview.h"

#include <QDialog>
#include <QFutureWatcher>
#include <QList>
#include <QPointF>
#include <QStringList>

class QLabel;

namespace zoravi {

class Canvas;

class GalleryImageCompareDialog : public QDialog {
    Q_OBJECT

public:
    GalleryImageCompareDialog(const QStringList& files, QWidget* parent, PreviewReader reader = readPreview);

    // Starts the next read unless one runs or all are done.
    void startNextLoad();

private:
    void onLoadFinished();
    void propagateView(int sourceIndex, double relativeZoom, const QPointF& imageAnchor,
                       const QPointF& viewportAnchor);

    QStringList files;
    QList<Canvas*> canvases;
    QList<QLabel*> fileLabels;
    QLabel* status = nullptr;
    QFutureWatcher<Preview>* watcher = nullptr;
    int nextIndex = 0;
    int loadingIndex = -1;
    bool loading = false;
    bool hasSharedView = false;
    double sharedZoom = 1.0;
    QPointF sharedImageAnchor { 0.5, 0.5 };
    QPointF sharedViewportAnchor { 0.5, 0.5 };
    PreviewReader reader;
};

}  // namespace zoravi
