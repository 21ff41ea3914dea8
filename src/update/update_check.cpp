/*
 * Decides whether a window reuses its update dialog or gets a new one, and how that dialog starts.
 * The dialog is found again by its object name among the window's children, so a manual request
 * takes over a silent check instead of running beside it. Both ways end in Dialog::check(), except
 * that the automatic one first offers a recorded, newer release without using the network.
 */
#include "update/update_check.h"

#include "update/handover.h"
#include "update/pending_release.h"
#include "update/release_folder.h"
#include "update/update_paths.h"

#include <QFileInfo>
#include <QTimer>
#include <QWidget>

namespace zoravi::update {
namespace {

// Must equal the object name set in the Dialog constructor, or the lookup finds nothing and a
// second dialog opens.
const char* const DialogName = "desktopUpdateDialog";
const char* const TimerName = "mandatoryUpdateTimer";

Dialog* existingDialog(QWidget* window)
{
    return window->findChild<Dialog*>(QLatin1String(DialogName));
}

// The installed release recorded as pending, when it is still a newer, intact release under "releases/".
std::optional<Release> pendingRelease(const QString& pending, const CheckSettings& settings)
{
    if (!settings.dialog.key)
        return std::nullopt;
    const std::optional<Release> release = verifiedReleaseOf(pending, *settings.dialog.key);
    // A revision equal to the running build is refused too, so the record of a completed update is
    // not offered again.
    if (!release || release->revision <= buildRevision || resolveReleaseExecutable(pending, *release).isEmpty())
        return std::nullopt;
    return release;
}

}  // namespace

void showDialog(QWidget* window, const CheckSettings& settings)
{
    if (!window)
        return;
    if (Dialog* dialog = existingDialog(window)) {
        dialog->setManual();
        dialog->show();
        dialog->raise();
        dialog->activateWindow();
        // A dialog that is already checking, downloading or ready keeps its work.
        if (dialog->state() == Idle)
            dialog->check();
        return;
    }
    auto* dialog = new Dialog(window, settings.manifestUrl, settings.dialog);
    dialog->show();
    // Asked for: it takes the keyboard, also where no window manager would hand it over.
    dialog->raise();
    dialog->activateWindow();
    dialog->check();
}

void installUpdateTimer(QObject* owner, const CheckSettings& settings)
{
    if (!owner || owner->findChild<QTimer*>(QLatin1String(TimerName), Qt::FindDirectChildrenOnly))
        return;
    const auto run = [owner, settings] {
        // The top-level window is looked up at each run, since the owner may have been moved to
        // another one.
        if (auto* widget = qobject_cast<QWidget*>(owner))
            runAutomaticCheck(widget->window(), settings);
    };
    QTimer::singleShot(settings.firstCheck, Qt::CoarseTimer, owner, run);
    auto* timer = new QTimer(owner);
    timer->setObjectName(QLatin1String(TimerName));
    timer->setInterval(settings.interval);
    QObject::connect(timer, &QTimer::timeout, owner, run);
    timer->start();
}

void runAutomaticCheck(QWidget* window, const CheckSettings& settings)
{
    if (!window)
        return;
    if (Dialog* dialog = existingDialog(window)) {
        dialog->check();
        return;
    }
    auto* dialog = new Dialog(window, settings.manifestUrl, settings.dialog);
    const QString pending = readPendingRelease();
    // canonicalFilePath() resolves links and "..", and is empty for a missing path. With the added
    // slash, "/u/releases/1-a" passes the prefix test below and "/u/releases-old/1-a" does not.
    const QString canonReleases = QFileInfo(releasesFolder()).canonicalFilePath();
    const QString canonPending = pending.isEmpty() ? QString() : QFileInfo(pending).canonicalFilePath();
    // Paths compare exactly: Linux paths differ by letter case.
    if (!pending.isEmpty() && !canonReleases.isEmpty() && canonPending.startsWith(canonReleases + u'/')) {
        if (const std::optional<Release> release = pendingRelease(pending, settings)) {
            dialog->showReady(*release, pending);
            return;
        }
        writePendingRelease(QString());
    }
    // Set before check(), which reads the property.
    dialog->setProperty("automaticUpdate", true);
    dialog->check();
}

}  // namespace zoravi::update
