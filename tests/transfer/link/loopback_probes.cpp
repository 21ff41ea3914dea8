/*
 * Takes a loopback port the system picks and gives it back closed, counts this process's threads
 * from the entries of Linux's /proc/self/task, and pauses the calling thread.
 */
#include "loopback_probes.h"

#include <QDir>
#include <QHostAddress>
#include <QTcpServer>

#include <chrono>
#include <thread>

namespace zoravi::test {

quint16 closedPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

int threadsOfThisProcess()
{
    return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

void sleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace zoravi::test
