// The cloud file worker: runs one file job at a time (inspection, resumable upload, result download) on the
// cloud's own low-priority pool and hands its outcome back as one FileResult on the owner's thread.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QMetaType>
#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>

namespace zoravi::cloud {

// What a file job produced: a success exactly when error is empty; path is empty on failure.
struct FileResult {
    QJsonObject data;
    QString path;
    QString error;
};

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

class Files : public QObject {
    Q_OBJECT

public:
    using Job = std::function<FileResult(CancelFlag)>;

    explicit Files(QObject* parent = nullptr);
    // Raises the running job's cancel flag; its result is never delivered.
    ~Files() override;

    // Runs one job on the pool with a fresh cancel flag; ignored (no job, no signal) while busy.
    void execute(Job job);
    // data = {"name","size","sha256"} of the file.
    void inspect(const QString& path);
    // Resumable upload of path to the ticket's resource, from the offset the service holds.
    void upload(const QString& path, const QJsonObject& ticket);
    // Downloads and verifies the job's 1 or 2 result files into a new "Zoravi-<key>" folder inside folder.
    void download(const QString& folder, const QString& jobId, const QJsonArray& files);
    // Copies the built-in print chart to path; data = {"size","sha256"} of the verified copy.
    void saveColorCard(const QString& path);

    void cancel();
    bool isBusy() const { return m_busy; }

signals:
    void finished(zoravi::cloud::FileResult result);

private:
    CancelFlag m_cancel;
    bool m_busy = false;
};

}  // namespace zoravi::cloud

Q_DECLARE_METATYPE(zoravi::cloud::FileResult)
