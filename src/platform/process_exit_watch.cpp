/*
 * Turns a pidfd becoming readable into the exited() signal: watch() opens the descriptor and hangs
 * a notifier on it, and the destructor takes both down.
 */
#include "platform/process_exit_watch.h"

#include <QSocketNotifier>

#include <cerrno>
#include <sys/syscall.h>
#include <unistd.h>

namespace zoravi::platform {

ProcessExitWatch::ProcessExitWatch(QObject* parent)
    : QObject(parent)
{
}

ProcessExitWatch::~ProcessExitWatch()
{
    // The notifier goes first, so the event loop never watches a closed descriptor.
    delete m_notifier;
    if (m_fd >= 0)
        ::close(m_fd);
}

ProcessExitWatch::Start ProcessExitWatch::watch(qint64 pid)
{
    if (m_fd >= 0 || pid <= 0 || pid > 0x7fffffff)
        return Start::Failed;
    const long fd = ::syscall(SYS_pidfd_open, pid_t(pid), 0);
    if (fd < 0)
        return errno == ESRCH ? Start::AlreadyGone : Start::Failed;
    m_fd = int(fd);
    // A pidfd becomes readable once the process has ended.
    m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] {
        // The pidfd stays readable after the exit; left enabled, the notifier would fire again and
        // again.
        m_notifier->setEnabled(false);
        emit exited();
    });
    return Start::Watching;
}

}  // namespace zoravi::platform

#include "moc_process_exit_watch.cpp"
