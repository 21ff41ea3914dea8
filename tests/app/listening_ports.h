// The TCP ports a process listens on, read from the kernel: the listening sockets of its network tables whose
// inodes are among the process's own descriptors.
#pragma once

#include <QSet>
#include <QString>

namespace zoravi::test {

// process: a process id, or "self".
QSet<int> listeningPorts(const QString& process = QStringLiteral("self"));

}  // namespace zoravi::test
