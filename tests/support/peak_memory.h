// The process's resident memory: its peak, for generous bounds on what a hostile input may cost, and the kernel's
// current figures.
#pragma once

namespace zoravi::test {

// Megabytes of the largest resident set this process has had so far.
long peakRssMb();

// A size field of /proc/self/status ("VmRSS", "RssAnon", ...) in KiB; -1 when it cannot be read.
long processStatusKb(const char* field);

}  // namespace zoravi::test
