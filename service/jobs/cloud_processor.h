// The work behind a cloud job, run on the processor's own threads so that the HTTP thread never waits for it:
// ImageMagick for decoding and the pixel operations, Little CMS for the chart colours. Each run gets a private
// temporary folder; results are handed back as files with their names, sizes and SHA-256 digests.
#pragma once

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QThreadPool>

#include <atomic>
#include <functional>
#include <memory>

namespace zoravi::service {

// The ImageMagick decoder of a registered input name ("TIFF", "PNG", "JPEG"), fixed by its suffix and never guessed
// from the bytes; empty for any other suffix.
QString cloudCoderFor(const QString& name);

struct CloudTask {
    QString jobId;
    QString action;         // "separation", "colors-profile" or "colors-apply"
    QString inputPath;      // the verified upload
    QString inputName;      // the name the client registered (tells the decoder and names the outputs)
    QJsonObject params;
    QJsonObject profileTable;  // colors-apply: the correction table's data
    QString outputFolder;   // results are moved here under fresh file ids
};

struct CloudOutput {
    QString fileId;  // 32 hex digits; the file in outputFolder
    QString name;
    qint64 size = 0;
    QString sha256;
};

struct CloudOutcome {
    QString jobId;
    QString error;                 // empty on success
    QList<CloudOutput> outputs;
    QJsonObject result;            // "points" for a correction table
    QJsonObject profileTable;      // colors-profile: the new table's data
};

class CloudProcessor : public QObject {
    Q_OBJECT

public:
    // convertProgram: absolute path of ImageMagick's convert (or magick); empty finds it in the system folders.
    explicit CloudProcessor(QString convertProgram = {}, QObject* parent = nullptr);
    // Stops running ImageMagick processes and waits for the threads.
    ~CloudProcessor() override;

    // Starts the task; started(jobId) and then finished(outcome) follow on this object's thread.
    void start(const CloudTask& task);
    // A running or queued task of this job ends with an error as soon as it can.
    void cancel(const QString& jobId);

    static QString findConvert();

signals:
    void started(const QString& jobId);
    void finished(const zoravi::service::CloudOutcome& outcome);

private:
    struct CancelSet;

    QString m_convert;
    std::shared_ptr<std::atomic<bool>> m_stopping;
    std::shared_ptr<CancelSet> m_cancelled;
    QThreadPool m_pool;
};

// The pixel work of one task, on the calling thread. Exposed for tests.
CloudOutcome runCloudTask(const CloudTask& task, const QString& convertProgram, const std::function<bool()>& stop);

}  // namespace zoravi::service
