// Starting a program as a detached process straight from an open file descriptor, so the file that was checked is
// the file that runs, even when its path names another file by then. No shell is involved.
#pragma once

#include <QString>
#include <QStringList>

namespace zoravi::platform {

// Runs the executable open at fd in a new session with the working directory, argv[0] = programPath, then the
// arguments, and this process's environment. True once the program has been executed; false (errno set) when the
// fork, the directory change or the execution failed. fd stays open in the caller.
bool startDetachedFromFile(int fd, const QString& programPath, const QStringList& arguments,
                           const QString& workingDirectory);

}  // namespace zoravi::platform
