// Where this build put the engine_peer program. Only its own small object knows the path, so that a moved build
// folder recompiles that object alone.
#pragma once

#include <QString>

namespace zoravi::test {

// The built engine_peer program.
QString enginePeerProgram();

}  // namespace zoravi::test
