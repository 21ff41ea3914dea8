// Runs seamless-repeat checks: queues single-image and bulk requests, analyses each file on a process-wide pool of
// two background threads, merges the file's verdict with the quick preview verdict and reports one text and one
// status per file. Every cancellation starts a new generation; results of older generations are dropped.
#pragma once

#include "imaging/repeat_types.h"
#include "tools/preview_edge_check.h"

#include <QFutureWatcher>
#include <QHash>
#include <QImage>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>

namespace zoravi {

struct RepeatJob {
    QString source;           // the path as the caller gave it
    RepeatVerdict preview;    // the verdict of the preview image
    bool previewShown = false;  // the preview came from the screen; otherwise the analysis's own edge verdict counts
    qint64 generation = 0;
    bool reportToPanel = false;  // a single-image check: its verdict is also emitted through detected()
    std::shared_ptr<std::atomic<bool>> cancel;  // created when the job starts
};

class RepeatService : public QObject {
    Q_OBJECT

public:
    // The file analysis run on the pool; analyzeRepeat unless a test puts its own.
    using Analyzer = std::function<QJsonObject(const QString&, const std::shared_ptr<std::atomic<bool>>&)>;

    explicit RepeatService(QObject* parent = nullptr);
    RepeatService(Analyzer analyzer, QObject* parent);
    // Cancels everything; does not wait for running analyses, which stop at their next poll.
    ~RepeatService() override;

    // Cancels everything, then queues the one image with the verdict of its preview (taken now).
    void check(const QString& source, const QImage& preview);
    // Adds the paths not yet queued or running; cancels nothing.
    void enqueueFiles(const QStringList& files);
    // Drops the queue, stops running analyses and announces the dropped paths.
    void cancel();
    void startNextDetection();

signals:
    void detected(QString status, zoravi::RepeatStatus result);
    void fileDetected(QString source, QString status, zoravi::RepeatStatus result);
    void detectionCancelled(QStringList sources);

private:
    void startQueuedDetections();
    void onDetectionFinished(QFutureWatcher<QJsonObject>* watcher);

    QHash<QFutureWatcher<QJsonObject>*, RepeatJob> running;
    QList<RepeatJob> queue;
    qint64 generation = 0;
    int limit = 2;
    Analyzer analyzer;
};

}  // namespace zoravi
