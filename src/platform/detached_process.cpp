#include "platform/detached_process.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

extern char** environ;

namespace zoravi::platform {
namespace {

[[noreturn]] void reportAndExit(int pipeFd, int error)
{
    // Nothing to do when the parent has gone; the exit status carries nothing either.
    [[maybe_unused]] const ssize_t written = ::write(pipeFd, &error, sizeof error);
    ::_exit(127);
}

}  // namespace

bool startDetachedFromFile(int fd, const QString& programPath, const QStringList& arguments,
                           const QString& workingDirectory)
{
    // Everything the child needs is prepared before the fork: after it only async-signal-safe calls are allowed.
    std::vector<QByteArray> storage;
    storage.reserve(size_t(arguments.size()) + 1);
    storage.push_back(QFile::encodeName(programPath));
    for (const QString& argument : arguments)
        storage.push_back(QFile::encodeName(argument));
    std::vector<char*> argv;
    for (QByteArray& item : storage)
        argv.push_back(item.data());
    argv.push_back(nullptr);
    const QByteArray directory = QFile::encodeName(workingDirectory);

    int status[2];
    if (::pipe2(status, O_CLOEXEC) != 0)
        return false;
    const pid_t child = ::fork();
    if (child < 0) {
        const int error = errno;
        ::close(status[0]);
        ::close(status[1]);
        errno = error;
        return false;
    }
    if (child == 0) {
        ::close(status[0]);
        ::setsid();
        const pid_t grandchild = ::fork();
        if (grandchild < 0)
            reportAndExit(status[1], errno);
        if (grandchild > 0)
            ::_exit(0);
        if (::chdir(directory.constData()) != 0)
            reportAndExit(status[1], errno);
        ::syscall(SYS_execveat, fd, "", argv.data(), environ, AT_EMPTY_PATH);
        reportAndExit(status[1], errno);
    }
    ::close(status[1]);
    int childStatus = 0;
    while (::waitpid(child, &childStatus, 0) < 0 && errno == EINTR) {
    }
    // The write end closes on a successful exec; a failure sends its errno first.
    int error = 0;
    ssize_t got;
    do {
        got = ::read(status[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    ::close(status[0]);
    if (got == ssize_t(sizeof error)) {
        errno = error;
        return false;
    }
    if (got != 0 || !WIFEXITED(childStatus) || WEXITSTATUS(childStatus) != 0) {
        errno = ECHILD;
        return false;
    }
    return true;
}

}  // namespace zoravi::platform
