// The non-visual core of the recolour dialog: holds the working image and runs every load, preview and export as
// a job on the global thread pool, one at a time with at most one waiting; a newer request abandons the running
// job, and results that arrive after a newer request are dropped by a generation counter.
#pragma once

#include "recolor/recolor_engine.h"
#include "recolor/working_image.h"

#include <QFutureWatcher>
#include <QImage>
#include <QObject>
#include <QString>

#include <atomic>
#include <memory>
#include <optional>

namespace zoravi::recolor {

class Session : public QObject {
    Q_OBJECT

public:
    enum Kind { Load = 0, Preview = 1, Export = 2 };

    struct Job {
        int kind = Load;
        qint64 generation = 0;
        QString path;
        QImage image;
        Settings settings;
    };

    struct JobResult {
        int kind = Load;
        qint64 generation = 0;
        WorkingImage load;
        Result preview;
        QString error;
        bool cancelled = false;
    };

    // Side of the square that display and preview images fit into.
    static constexpr int displaySide = 1600;

    explicit Session(QObject* parent = nullptr);
    ~Session() override;

    void openFile(const QString& path);
    void setSourceImage(const QImage& image, const QString& name);
    void requestPreview(const Settings& settings);
    void requestExport(const QString& path, const Settings& settings);
    void cancel();

    const WorkingImage& source() const { return m_source; }
    const QImage& workingImage() const { return m_source.image; }
    const QString& name() const { return m_source.name; }
    const QString& colorNote() const { return m_source.note; }
    const QImage& display() const { return m_display; }
    bool isBusy() const { return m_busy; }

signals:
    void sourceChanged();
    void previewReady(const QImage& image, qlonglong selectedPixels);
    void busyChanged(bool busy);
    void statusChanged(const QString& message);
    void exportFinished(bool success);

private:
    void queue(Job job);
    void startPending();
    void startJob(const Job& job);
    static JobResult runJob(const Job& job, const std::shared_ptr<std::atomic<bool>>& flag);
    void onJobFinished();
    void applyResult(const JobResult& result);
    void setSource(const WorkingImage& working);

    WorkingImage m_source;
    QImage m_display;
    QFutureWatcher<JobResult>* m_watcher = nullptr;
    std::optional<Job> m_pending;
    std::shared_ptr<std::atomic<bool>> m_cancel;
    qint64 m_generation = 0;
    bool m_busy = false;
};

}  // namespace zoravi::recolor
