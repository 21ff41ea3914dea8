// Image files dropped anywhere on the main window: accepts drags that carry a supported local image file and
// announces the drop, telling a drop on the canvas from one elsewhere. Widgets that take drops themselves opt out
// with the property "workflowCategoryDrop"; thumbnails dragged from the gallery or the file list cannot be dropped
// back onto them.
#pragma once

#include "app/drag_answer_cache.h"

#include <QObject>
#include <QPointer>
#include <QStringList>

class QMimeData;
class QWidget;

namespace zoravi {

class FileDrop : public QObject {
    Q_OBJECT

public:
    // Filters the application's events for window's widgets; previewTarget is the canvas.
    FileDrop(QWidget* window, QWidget* previewTarget);
    ~FileDrop() override;

    // The supported image files the data names: absolute, in drag order, each once; folders never.
    static QStringList supportedFiles(const QMimeData* data);
    // Stops at the first supported file.
    static QString firstSupportedFile(const QMimeData* data);

    bool eventFilter(QObject* watched, QEvent* event) override;

signals:
    void fileDropped(const QString& filename, bool previewTarget = false);
    void filesDropped(const QStringList& filenames);

private:
    QWidget* window;
    QPointer<QWidget> previewTarget;
    // Enter and move events of one drag ask once; the drop still walks every file.
    DragAnswerCache dragAnswers { this };
};

}  // namespace zoravi
