/*
 * Returns the path compiled in through the TRANSFER_ENGINE_PEER macro.
 */
#include "engine_peer_program.h"

namespace zoravi::test {

QString enginePeerProgram()
{
    return QStringLiteral(TRANSFER_ENGINE_PEER);
}

}  // namespace zoravi::test
