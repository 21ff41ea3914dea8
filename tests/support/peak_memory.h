// The process's peak resident memory, for generous bounds on what a hostile input may cost.
#pragma once

namespace zoravi::test {

// Megabytes of the largest resident set this process has had so far.
long peakRssMb();

}  // namespace zoravi::test
