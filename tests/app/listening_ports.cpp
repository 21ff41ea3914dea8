/*
 * Finds a process's listening ports in two passes over /proc: the first collects the inodes of its
 * open sockets, the second keeps the rows of the TCP tables that are listening and carry one of
 * those inodes.
 */
#include "listening_ports.h"

#include <QDir>
#include <QFile>
#include <QList>

#include <unistd.h>

namespace zoravi::test {

QSet<int> listeningPorts(const QString& process)
{
    const QDir folder(QStringLiteral("/proc/") + process);
    QSet<QByteArray> sockets;
    const QDir descriptors(folder.filePath(QStringLiteral("fd")));
    // QDir::System is needed because links to sockets point at no real file and would otherwise be
    // left out.
    for (const QString& name : descriptors.entryList(QDir::System | QDir::NoDotAndDotDot)) {
        char target[128] = {};
        const ssize_t length = ::readlink(QFile::encodeName(descriptors.filePath(name)).constData(), target,
                                          sizeof target - 1);
        // readlink() adds no terminator and returns -1 on failure, which becomes an empty link and
        // is skipped.
        const QByteArray link(target, length > 0 ? int(length) : 0);
        // "socket:[12345]" has 14 characters; mid(8, 5) leaves "12345".
        if (link.startsWith("socket:[") && link.endsWith(']'))
            sockets.insert(link.mid(8, link.size() - 9));
    }
    QSet<int> ports;
    for (const char* table : { "net/tcp", "net/tcp6" }) {
        QFile file(folder.filePath(QString::fromLatin1(table)));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        file.readLine();  // the heading
        while (!file.atEnd()) {
            // slot, local address:port, remote address:port, state ("0A": listening), ..., inode
            const QList<QByteArray> fields = file.readLine().simplified().split(' ');
            if (fields.size() > 9 && fields.at(3) == "0A" && sockets.contains(fields.at(9))) {
                const QByteArray& local = fields.at(1);
                // The port is hexadecimal: "0100007F:1F90" gives 8080.
                ports.insert(local.mid(local.lastIndexOf(':') + 1).toInt(nullptr, 16));
            }
        }
    }
    return ports;
}

}  // namespace zoravi::test
