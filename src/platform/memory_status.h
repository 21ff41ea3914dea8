// The machine's memory status, read from /proc/meminfo: installed and free physical memory, and how much more the
// kernel will let processes commit (the free commit under strict overcommit, else free memory plus free swap).
#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <functional>

namespace zoravi::platform {

// All in bytes; all three are 0 when the status cannot be read.
struct MemoryStatus {
    quint64 totalPhysical = 0;
    quint64 availablePhysical = 0;
    quint64 availableCommit = 0;
};

// The text of /proc/meminfo, and whether the kernel runs with strict overcommit (vm.overcommit_memory = 2).
MemoryStatus parseMemoryStatus(const QByteArray& meminfo, bool strictOvercommit);

// Reads /proc/meminfo (or the file named by ZORAVI_MEMINFO, for tests) and /proc/sys/vm/overcommit_memory.
MemoryStatus readMemoryStatus();

// readMemoryStatus() at most once per recentStatusMs, the last reading given meanwhile: for sizing caches on every
// file opened, where reading and parsing the kernel's text costs more than a small file's whole open. Naming another
// ZORAVI_MEMINFO file reads it at once.
inline constexpr qint64 recentStatusMs = 1000;
MemoryStatus recentMemoryStatus();

// Tests: the monotonic milliseconds recentMemoryStatus() ages its reading by; empty restores the steady clock (and
// forgets the reading).
void setMemoryStatusClockForTesting(std::function<qint64()> clock);

}  // namespace zoravi::platform
