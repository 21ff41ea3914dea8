/*
 * Lays out one captioned canvas per file and fills them one at a time from a single future
 * watcher. The constructor queues the first startNextLoad; each onLoadFinished stores its result
 * in the cell and starts the next read, until nextIndex reaches the end of the list. A view change
 * on one canvas goes through propagateView, which passes it to the others and remembers it for
 * images that arrive later. The files, captions and canvases share one index, so their order must
 * stay the same.
 */
#include "gallery/gallery_image_compare_dialog.h"

#include "gallery/dialog_placement.h"
#include "imaging/canvas.h"
#include "platform/file_name_codec.h"
#include "ui_theme/window_style.h"

#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QThreadPool>
#include <QTimer>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

namespace zoravi {

namespace {

QString fileName(const QString& path)
{
    return platform::displayFileName(QFileInfo(path).fileName());
}

}  // namespace

GalleryImageCompareDialog::GalleryImageCompareDialog(const QStringList& files, QWidget* parent, PreviewReader reader)
    : QDialog(parent, Qt::Window), files(files), reader(std::move(reader))
{
    status = new QLabel(this);
    watcher = new QFutureWatcher<Preview>(this);
    setObjectName(QStringLiteral("galleryImageCompareDialog"));
    setWindowTitle(QStringLiteral("多图对比"));
    setWindowModality(Qt::NonModal);
    // Closing deletes the dialog and its watcher; a read still running ends on the pool without
    // reporting back.
    setAttribute(Qt::WA_DeleteOnClose);
    setMinimumSize(720, 480);
    placeOnScreen(this, 0.94);
    ui_theme::styleWindow(this);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->setSpacing(6);
    auto* grid = new QGridLayout;
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(8);

    // Up to four files use two columns, five or six use three, and more use four: 3 files give 2 x
    // 2 cells with one left empty, 7 give 4 columns and (7 + 3) / 4 = 2 rows.
    const int count = int(files.size());
    int columns = 2;
    int rows = (count + 1) / 2;
    if (count == 5 || count == 6) {
        columns = 3;
        rows = 2;
    } else if (count >= 7) {
        columns = 4;
        rows = (count + 3) / 4;
    }
    for (int i = 0; i < count; ++i) {
        auto* cell = new QWidget(this);
        cell->setObjectName(QStringLiteral("galleryCompareCell"));
        auto* cellLayout = new QVBoxLayout(cell);
        cellLayout->setContentsMargins(3, 3, 3, 3);
        cellLayout->setSpacing(4);
        auto* caption = new QLabel(fileName(files.at(i)), cell);
        // File names may contain markup characters, which must show as they are.
        caption->setTextFormat(Qt::PlainText);
        caption->setObjectName(QStringLiteral("galleryCompareFile%1").arg(i));
        caption->setToolTip(files.at(i));
        fileLabels.append(caption);
        cellLayout->addWidget(caption, 0);
        auto* canvas = new Canvas(cell);
        canvas->setObjectName(QStringLiteral("galleryCompareCanvas%1").arg(i));
        canvases.append(canvas);
        cellLayout->addWidget(canvas, 1);
        grid->addWidget(cell, i / columns, i % columns);
        // The index is captured by value, so each canvas reports its own cell as the source.
        connect(canvas, &Canvas::synchronizedViewChanged, this,
                [this, i](double relativeZoom, const QPointF& imageAnchor, const QPointF& viewportAnchor) {
                    propagateView(i, relativeZoom, imageAnchor, viewportAnchor);
                });
    }
    // Equal stretch gives the cells the same share of the window, whatever their images measure.
    for (int row = 0; row < rows; ++row)
        grid->setRowStretch(row, 1);
    for (int column = 0; column < columns; ++column)
        grid->setColumnStretch(column, 1);
    layout->addLayout(grid, 1);

    status->setObjectName(QStringLiteral("galleryImageCompareStatus"));
    status->setText(QStringLiteral("准备载入对比图片..."));
    layout->addWidget(status, 0);

    // Connected before any future is set, so that no finish can be missed.
    connect(watcher, &QFutureWatcher<Preview>::finished, this, &GalleryImageCompareDialog::onLoadFinished);
    // The first read waits for the event loop, after the constructor has returned.
    QTimer::singleShot(0, this, &GalleryImageCompareDialog::startNextLoad);
}

void GalleryImageCompareDialog::startNextLoad()
{
    // The watcher follows one future at a time, so a second call during a read must do nothing;
    // onLoadFinished carries the chain on.
    if (loading || nextIndex >= files.size())
        return;
    loading = true;
    loadingIndex = nextIndex++;
    fileLabels.at(loadingIndex)->setText(QStringLiteral("%1　读取中").arg(fileName(files.at(loadingIndex))));
    status->setText(QStringLiteral("正在依次载入第 %1/%2 张图片...").arg(loadingIndex + 1).arg(files.size()));
    // The task gets its own copies of the reader and the path and does not touch the dialog.
    watcher->setFuture(QtConcurrent::run(QThreadPool::globalInstance(), reader, files.at(loadingIndex)));
}

void GalleryImageCompareDialog::onLoadFinished()
{
    const Preview loaded = watcher->result();
    const int index = loadingIndex;
    // Cleared before startNextLoad below, which would otherwise return at once and end the chain.
    loading = false;
    loadingIndex = -1;
    QLabel* caption = fileLabels.at(index);
    const QString name = fileName(files.at(index));
    // A failed file keeps its cell, with the error as the caption's tooltip in place of the path,
    // and the reading goes on.
    if (loaded.image.isNull() || !loaded.error.isEmpty()) {
        caption->setText(QStringLiteral("%1　读取失败").arg(name));
        caption->setToolTip(loaded.error);
    } else {
        Canvas* canvas = canvases.at(index);
        canvas->setImage(loaded.image, loaded.fullImage, loaded.fullImageOwner);
        canvas->setRasterSource(loaded.rasterSource);
        // One multi-argument call: a "%2" inside the file name is not filled in.
        caption->setText(QStringLiteral("%1　%2 × %3")
                             .arg(name, QString::number(loaded.sourceSize.width()),
                                  QString::number(loaded.sourceSize.height())));
        // A late image joins the view the user has already set on the others.
        if (hasSharedView)
            canvas->applySynchronizedView(sharedZoom, sharedImageAnchor, sharedViewportAnchor);
    }
    if (nextIndex < files.size())
        startNextLoad();
    else
        status->setText(QStringLiteral("滚轮缩放并同步焦点，按住空格拖动画布可同步平移"));
}

void GalleryImageCompareDialog::propagateView(int sourceIndex, double relativeZoom, const QPointF& imageAnchor,
                                              const QPointF& viewportAnchor)
{
    // Kept even while some cells are empty: if the user zooms the first image during the second
    // read, onLoadFinished gives the second the same zoom and anchors.
    hasSharedView = true;
    sharedZoom = relativeZoom;
    sharedImageAnchor = imageAnchor;
    sharedViewportAnchor = viewportAnchor;
    // Applying a view emits nothing, so the others do not echo it back.
    for (qsizetype j = 0; j < canvases.size(); ++j) {
        if (j != sourceIndex)
            canvases.at(j)->applySynchronizedView(relativeZoom, imageAnchor, viewportAnchor);
    }
}

}  // namespace zoravi

#include "moc_gallery_image_compare_dialog.cpp"
