// File transfer in the main window: the transfer engine of the signed-in account, the transfer page at the top of
// the workflow panel under the category "文件传输", the badge of files still to be received on its rail button
// (waiting or interrupted), drops of local files over the page or the details popup sent to the chosen computers,
// and the notice on closing the window that what is under way goes on at the next start.
#pragma once

#include "transfer/link/peer_server.h"

namespace zoravi {
class MainWindow;
}

namespace zoravi::account {
class Session;
}

namespace zoravi::transfer {

// Once per main window (a second call does nothing); the workspace, a child of the window, owns the engine and
// destroys it before the window's widgets go, and has it tell the service this computer goes offline when the
// program quits. Not offered, the category is added hidden, without a page, and no engine runs at all.
void installWorkspace(MainWindow* window, account::Session& session, PeerListener mode, bool offered);

}  // namespace zoravi::transfer
