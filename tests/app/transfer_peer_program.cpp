/*
 * Returns the program path that the build supplies through the TRANSFER_ENGINE_PEER macro.
 */
#include "transfer_peer_program.h"

namespace zoravi::test {

QString transferPeerProgram()
{
    return QStringLiteral(TRANSFER_ENGINE_PEER);
}

}  // namespace zoravi::test
