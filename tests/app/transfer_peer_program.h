// The transfer engine program of this build: the second computer of the transfer page's tests.
#pragma once

#include <QString>

namespace zoravi::test {

QString transferPeerProgram();

}  // namespace zoravi::test
