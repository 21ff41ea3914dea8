// Moves the calling process into a network of its own (a new network namespace with only a loopback interface), so
// that a test can listen on the fixed address the program under test was built for even while something on the
// machine holds it. Call it while the process still has one thread (a test class's initMain).
#pragma once

#include <QString>

namespace zoravi::test {

// Empty on success, else why the process stays in the machine's network.
QString enterOwnNetwork();

}  // namespace zoravi::test
