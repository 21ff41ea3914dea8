// What the socket tests look at around their peers: a loopback port nothing listens on, the threads this process
// runs, and a plain pause of the calling thread.
#pragma once

#include <QtGlobal>

namespace zoravi::test {

// A port that was free a moment ago: connecting to it is refused.
quint16 closedPort();
int threadsOfThisProcess();
void sleepMs(int ms);

}  // namespace zoravi::test
