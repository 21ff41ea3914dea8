// Raw readings of the process's and the calling thread's CPU time and bytes read, for resource reports.
#pragma once

#include <QtGlobal>

#include <optional>

namespace zoravi::platform {

struct CpuTimes {
    qint64 userMicros = 0;
    qint64 kernelMicros = 0;
};

// Bytes the process has read through read-like calls (cached reads included), from /proc/self/io "rchar".
std::optional<qint64> processReadBytes();

// CPU times of the whole process.
std::optional<CpuTimes> processCpuTimes();

// CPU times of the calling thread.
std::optional<CpuTimes> threadCpuTimes();

}  // namespace zoravi::platform
