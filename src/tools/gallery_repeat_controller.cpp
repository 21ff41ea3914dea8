/*
 * Tracks repeat checks between the gallery and the repeat service. checkFiles lets the browser
 * mark files as pending, records them in pendingFiles and queues them; each result takes its path
 * out again, and the emptied list signals completion. unjudged gathers the files without a verdict
 * for the completion text. Results that arrive while the repeat category is inactive still update
 * marks and lists but write nothing to the panel.
 */
#include "tools/gallery_repeat_controller.h"

#include "gallery/folder_browser.h"
#include "tools/repeat_service.h"
#include "tools/repeat_workflow.h"

#include <QFileInfo>

namespace zoravi {

GalleryRepeatController::GalleryRepeatController(RepeatService* service, FolderBrowser* browser,
                                                 RepeatWorkflow* nav, QObject* parent)
    : QObject(parent)
    , service(service)
    , browser(browser)
    , nav(nav)
{
    connect(service, &RepeatService::detected, this, &GalleryRepeatController::onDetected);
    connect(service, &RepeatService::fileDetected, this, &GalleryRepeatController::onFileDetected);
    connect(service, &RepeatService::detectionCancelled, this, &GalleryRepeatController::onDetectionCancelled);
}

GalleryRepeatController::~GalleryRepeatController() = default;

void GalleryRepeatController::checkFiles(const QStringList& files, const QString& statusText, bool all)
{
    if (!nav->repeatCategoryActive())
        return;
    // The browser decides which files need a check. If it returns none, the state of a batch
    // already running stays untouched.
    const QStringList marked = browser->markRepeatPending(files, all);
    if (marked.isEmpty())
        return;
    // A batch started while another is pending shares its unjudged list, so the final text covers
    // both.
    if (pendingFiles.isEmpty())
        unjudged.clear();
    for (const QString& path : marked) {
        if (!pendingFiles.contains(path))
            pendingFiles.append(path);
    }
    checkingAll = all;
    nav->showRepeatResult(statusText);
    // The paths are recorded before the service gets them, so even a result delivered during this
    // call would find its entry.
    service->enqueueFiles(marked);
}

void GalleryRepeatController::checkAll()
{
    const QStringList files = browser->imageFiles();
    if (files.isEmpty()) {
        nav->showRepeatResult(QStringLiteral("当前文件夹没有可检查的图片"));
        return;
    }
    checkFiles(files, QStringLiteral("正在检查当前文件夹全部 %1 张图片...").arg(files.size()), true);
}

// A result arriving after this still sets its mark, but finds no pending entry and so is not
// counted as unjudged.
void GalleryRepeatController::reset()
{
    pendingFiles.clear();
    checkingAll = false;
    unjudged.clear();
}

void GalleryRepeatController::onDetected(const QString& status, RepeatStatus result)
{
    if (nav->repeatCategoryActive())
        nav->showRepeatVerdict(status, result);
}

QString GalleryRepeatController::completionText(const QString& done) const
{
    if (unjudged.isEmpty())
        return done;
    constexpr int namedFiles = 3;
    // In the gallery's order, whichever analysis ended first.
    QStringList ordered;
    for (const QString& path : browser->imageFiles()) {
        if (unjudged.contains(path))
            ordered.append(path);
    }
    // Unjudged files the browser no longer lists go last, so the names still agree with the count.
    for (const QString& path : unjudged) {
        if (!ordered.contains(path))
            ordered.append(path);
    }
    QStringList names;
    for (const QString& path : ordered.mid(0, namedFiles))
        names.append(QFileInfo(path).fileName());
    const QString list = names.join(QStringLiteral("、"))
        + (unjudged.size() > namedFiles ? QStringLiteral(" 等") : QString());
    // With five unjudged files this gives the count 5, three names and the trailing mark. The
    // names are inserted last, so a percent sign in a file name is not taken for a placeholder.
    return done + QStringLiteral("；其中 %1 张无法判断，未标记：%2").arg(unjudged.size()).arg(list);
}

void GalleryRepeatController::onFileDetected(const QString& source, const QString& status, RepeatStatus result)
{
    browser->setRepeatState(source, result);
    // The removal count tells files of a batch from other results, which must not enter unjudged.
    const bool ofBatch = pendingFiles.removeAll(source) > 0;
    if (ofBatch && result == RepeatCannotJudge && !unjudged.contains(source))
        unjudged.append(source);
    if (!nav->repeatCategoryActive())
        return;
    // Returns after the summary, so the verdict of a selected file does not replace it.
    if (checkingAll && pendingFiles.isEmpty()) {
        checkingAll = false;
        nav->showRepeatResult(completionText(QStringLiteral("当前文件夹全部图片检查完成，结果已标记在各图边框上")));
        return;
    }
    const QStringList selected = browser->selectedImageFiles();
    if (selected.size() == 1 && selected.first() == source)
        nav->showRepeatVerdict(status, result);
    else if (selected.size() > 1 && pendingFiles.isEmpty())
        nav->showRepeatResult(completionText(QStringLiteral("所选图片检查完成，结果已标记在各图边框上")));
}

void GalleryRepeatController::onDetectionCancelled(const QStringList& sources)
{
    browser->clearRepeatPending(sources);
    for (const QString& source : sources)
        pendingFiles.removeAll(source);
    checkingAll = false;
    // While other files are pending, their completion text still needs these names.
    if (pendingFiles.isEmpty())
        unjudged.clear();
}

}  // namespace zoravi
