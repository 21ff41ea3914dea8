#include "support/own_network.h"

#include <QByteArray>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/capability.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zoravi::test {

namespace {

// The id maps take their whole text in one write.
bool writeIdMap(const char* path, const QByteArray& text)
{
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool written = ::write(fd, text.constData(), size_t(text.size())) == ssize_t(text.size());
    ::close(fd);
    return written;
}

QString namespaceError(const char* what)
{
    return QStringLiteral("%1: %2").arg(QLatin1String(what), QString::fromLocal8Bit(std::strerror(errno)));
}

}  // namespace

QString enterOwnNetwork()
{
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    // A normal user gets the right to a network namespace through a user namespace of its own, in which it keeps
    // its own ids.
    if (::unshare(CLONE_NEWNET | (uid == 0 ? 0 : CLONE_NEWUSER)) != 0)
        return namespaceError("no network namespace of its own");
    if (uid != 0) {
        if (!writeIdMap("/proc/self/setgroups", "deny")
            || !writeIdMap("/proc/self/uid_map", QByteArray::number(uid) + ' ' + QByteArray::number(uid) + " 1")
            || !writeIdMap("/proc/self/gid_map", QByteArray::number(gid) + ' ' + QByteArray::number(gid) + " 1"))
            return namespaceError("no ids in the user namespace");
    }
    const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket < 0)
        return namespaceError("no socket");
    ifreq request {};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(socket, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP | IFF_RUNNING;
    up = up && ::ioctl(socket, SIOCSIFFLAGS, &request) == 0;
    const QString error = up ? QString() : namespaceError("the loopback interface does not come up");
    ::close(socket);
    if (uid != 0) {
        // The namespace's capabilities were only needed for the interface: the test goes on with a normal user's
        // rights, permission checks included.
        __user_cap_header_struct header { _LINUX_CAPABILITY_VERSION_3, 0 };
        __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] {};
        if (::syscall(SYS_capset, &header, data) != 0)
            return namespaceError("the namespace's capabilities stay");
    }
    return error;
}

}  // namespace zoravi::test
