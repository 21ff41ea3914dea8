// Start-up hand-over: "--activate-update <pid> <folder>" waits for the old process to end, records the release as
// active and starts it; an ordinary start hands over to an installed release newer than the running build. The
// release's program is checked against its signed record and started from the very file that was checked.
#pragma once

#include "update/release.h"
#include "update/update_key.h"

#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>

class QCoreApplication;

namespace zoravi::update {

struct StartupOptions {
    // The key the kept envelopes must verify with.
    std::optional<UpdateKey> key = builtInUpdateKey();
    // How long activation waits for the old process before giving up.
    std::chrono::milliseconds oldProcessWaitLimit { 120000 };
};

// True when the process must end now (an activation request was handled, or a newer release was started).
// arguments: the command line, program path first.
bool handleStartup(QCoreApplication* app, const QStringList& arguments, const StartupOptions& options = {});
bool handleStartup(QCoreApplication* app);

// Records the release in dir (a folder under "releases/" holding this very build) as active and starts its
// program; restores the previous "active.json" when the start fails. False when nothing was started.
bool activateRelease(const QString& dir, const StartupOptions& options = {});

// The canonical path of the release's program when it lies inside releaseDir, releaseDir lies inside "releases/"
// and the program's SHA-256 equals the record's; empty otherwise.
QString resolveReleaseExecutable(const QString& releaseDir, const Release& release);

// Starts the program detached, in its own folder, with the arguments; true when it was executed.
bool startReleaseProcess(const QString& program, const QStringList& arguments);

// Starts the release's program with the arguments when resolveReleaseExecutable would accept it, through the very
// descriptor whose contents were hashed, so that a file swapped in after the check never runs.
bool startReleaseProgram(const QString& releaseDir, const Release& release, const QStringList& arguments);

// What "active.json" points at: the release it records and the folder ("root") that should hold it.
struct ActiveRelease {
    Release release;
    QString root;
};

// active.json's release and a non-empty "root" text; nullopt otherwise. Nothing here is trusted yet: the root's
// kept envelope must verify and name the same release before anything in it runs.
std::optional<ActiveRelease> readActiveRelease(const QByteArray& json);

}  // namespace zoravi::update
