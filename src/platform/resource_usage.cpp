/*
 * Reads the counters the kernel keeps for this process or thread: getrusage() for CPU time, the
 * text of /proc/self/io for bytes read. A reading that fails comes back as nullopt, so it cannot
 * be mistaken for zero.
 */
#include "platform/resource_usage.h"

#include <QByteArray>
#include <QList>

#include <cstdio>
#include <sys/resource.h>

namespace zoravi::platform {
namespace {

qint64 micros(const timeval& value)
{
    // 2 s and 500000 µs give 2500000; widening first keeps the product in 64 bits.
    return qint64(value.tv_sec) * 1000000 + value.tv_usec;
}

std::optional<CpuTimes> cpuTimes(int who)
{
    rusage usage {};
    if (::getrusage(who, &usage) != 0)
        return std::nullopt;
    return CpuTimes { micros(usage.ru_utime), micros(usage.ru_stime) };
}

}  // namespace

std::optional<qint64> processReadBytes()
{
    // QFile would report a size of 0 for a proc file; read it with stdio in one go.
    FILE* file = std::fopen("/proc/self/io", "re");
    if (!file)
        return std::nullopt;
    char buffer[1024];
    const size_t length = std::fread(buffer, 1, sizeof buffer - 1, file);
    std::fclose(file);
    const QList<QByteArray> lines = QByteArray(buffer, qsizetype(length)).split('\n');
    for (const QByteArray& line : lines) {
        if (line.startsWith("rchar:")) {
            bool ok = false;
            // "rchar: 4096" loses its six-character prefix and the space, leaving 4096. A value
            // that does not parse ends in nullopt.
            const qint64 value = line.mid(6).trimmed().toLongLong(&ok);
            if (ok)
                return value;
        }
    }
    return std::nullopt;
}

std::optional<CpuTimes> processCpuTimes()
{
    return cpuTimes(RUSAGE_SELF);
}

std::optional<CpuTimes> threadCpuTimes()
{
    return cpuTimes(RUSAGE_THREAD);
}

}  // namespace zoravi::platform
