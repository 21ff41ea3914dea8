/*
 * Takes the process's own memory figures from the kernel: getrusage for the peak, a scan of
 * /proc/self/status for a named field.
 */
#include "support/peak_memory.h"

#include <QByteArray>
#include <QFile>

#include <sys/resource.h>

namespace zoravi::test {

long peakRssMb()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
}

long processStatusKb(const char* field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // The colon keeps a name from matching a longer field that starts with it.
    const QByteArray name = QByteArray(field) + ':';
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(name))
            return line.mid(name.size()).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

}  // namespace zoravi::test
