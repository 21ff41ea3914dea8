// Checks batches of gallery files (a selection or the whole folder) for seamless repeats through the repeat
// service, marks each file's border in the file-list dock with its verdict and tells progress and completion on
// the repeat panel's status card. It does no image work itself.
#pragma once

#include "imaging/repeat_types.h"

#include <QObject>
#include <QStringList>

namespace zoravi {

class FolderBrowser;
class RepeatService;
class RepeatWorkflow;

class GalleryRepeatController : public QObject {
public:
    // None of the three is owned; all outlive the controller.
    GalleryRepeatController(RepeatService* service, FolderBrowser* browser, RepeatWorkflow* nav, QObject* parent);
    ~GalleryRepeatController() override;

    // Starts a batch; `all` marks the whole-folder check, which checks images with a verdict again.
    void checkFiles(const QStringList& files, const QString& statusText, bool all);
    // Checks every image file of the folder shown in the file-list dock.
    void checkAll();
    // Forgets the running batch; touches neither the marks nor the service.
    void reset();

    void onDetected(const QString& status, zoravi::RepeatStatus result);
    void onFileDetected(const QString& source, const QString& status, zoravi::RepeatStatus result);
    void onDetectionCancelled(const QStringList& sources);

private:
    RepeatService* service;
    FolderBrowser* browser;
    RepeatWorkflow* nav;
    // The completion text of a batch, naming the files it could not judge (they carry no mark).
    QString completionText(const QString& done) const;

    QStringList pendingFiles;  // handed to the service, result not back yet; each path once
    bool checkingAll = false;  // the last batch started was the whole folder
    QStringList unjudged;      // files of the running batches that could not be judged
};

}  // namespace zoravi
