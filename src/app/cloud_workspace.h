// Cloud processing in the main window: the two workflow categories "自动调色" and "图片分色" with their
// panels, the task panel under the central display, and, while one of them is current, the window's gallery
// selection, drops, pastes, open button and Open shortcut routed to the current cloud panel.
#pragma once

class QObject;

namespace zoravi::account {
class Session;
}

namespace zoravi::cloud {

// Installs once per main window (a second call does nothing); the workspace owns the cloud controller. Not offered,
// the two categories are added hidden, without pages, and there is no controller to poll the service.
void installWorkspace(QObject* window, account::Session& session, bool offered);

}  // namespace zoravi::cloud
