// The window that shows one image of the gallery's folder on its own canvas, with previous and next buttons over
// the folder's images. Reads one file at a time in the background; requests made meanwhile collapse into the
// newest. Hands a finished read back to the main window, follows renames, and closes when the user clicks
// elsewhere in the application or switches to another application.
#pragma once

#include "gallery/preview_reader.h"
#include "imaging/preview.h"

#include <QDialog>
#include <QFutureWatcher>
#include <QStringList>
#include <QToolButton>

class QLabel;

namespace zoravi {

class Canvas;

// The round previous / next button, painted entirely in the theme's colours.
class PreviewNavigationButton : public QToolButton {
public:
    PreviewNavigationButton(Qt::ArrowType arrow, QWidget* parent);

protected:
    void paintEvent(QPaintEvent* event) override;
};

class GalleryImagePreviewDialog : public QDialog {
    Q_OBJECT

public:
    explicit GalleryImagePreviewDialog(QWidget* parent, PreviewReader reader = readPreview);
    ~GalleryImagePreviewDialog() override;

    void setFiles(const QStringList& files);
    void showFile(const QString& path);
    bool isLoading() const { return loading; }
    // The held read of that file, moved out; a default record when none is held.
    Preview takePreview(const QString& path);
    void renameFile(const QString& oldPath, const QString& newPath);

    bool eventFilter(QObject* watched, QEvent* event) override;

signals:
    void currentFileChanged(QString filename);
    void previewReady(QString filename, zoravi::Preview preview);

protected:
    void changeEvent(QEvent* event) override;

private:
    void startLoad(const QString& path);
    void onLoadFinished();
    void step(int delta);
    void updateNavigation();

    Canvas* canvas = nullptr;
    QLabel* status = nullptr;
    PreviewNavigationButton* previousButton = nullptr;
    PreviewNavigationButton* nextButton = nullptr;
    QFutureWatcher<Preview>* watcher = nullptr;
    QStringList files;
    QString currentPath;
    QString loadingPath;
    QString previewPath;
    QString pendingPath;
    Preview preview;
    int currentIndex = -1;
    bool loading = false;
    PreviewReader reader;
};

}  // namespace zoravi
