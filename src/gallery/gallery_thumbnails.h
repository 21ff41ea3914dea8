// Gives the items of the file-list dock (and so of its gallery twin) their pictures: owns the thumbnail worker of the
// current list, tells it which items the shown view displays, and puts arriving pictures on their items. A revision
// number separates lists, so pictures of a replaced list are dropped.
#pragma once

#include <QImage>
#include <QListView>
#include <QObject>
#include <QPointer>
#include <QStringList>

class QListWidget;

namespace zoravi {

class ThumbnailWorker;

// The rows of the view whose rectangles meet its viewport: the first, one past the last, and how many; -1 and -1
// when none does.
void visibleRowRange(QListView* view, int* first, int* end, int* visible);

class GalleryThumbnails : public QObject {
public:
    GalleryThumbnails(QListWidget* list, QObject* parent = nullptr);
    // Stops the worker and waits a bounded time for its thread; a worker stuck in a read is left behind.
    ~GalleryThumbnails() override;

    // A new revision: the worker is told to stop and the done flags of folders and other files are cleared.
    void reset();
    void setFiles(const QStringList& files);
    void enqueueRange(int from, int to);
    // Hands the worker the rows of view that intersect its viewport and still need a picture.
    void queueVisibleThumbnails(QListView* view);
    bool isRunning() const;

    int currentRevision() const { return revision; }

private:
    void startThumbnails();
    // A null picture with a refusal shows the broken-picture mark and the reason in the item's tooltip.
    void thumbnailReady(int resultRevision, int index, const QImage& picture, const QString& refusal);

    QListWidget* list;
    QStringList files;
    QPointer<ThumbnailWorker> worker;
    QPointer<QListView> priorityView;
    int revision = 0;
    int workerRevision = -1;
    QString lastVisibleRangeKey;
};

}  // namespace zoravi
