// The image-search workspace in the main window: the category "以图搜图" with its panel in the workflow dock, the
// results page beside the gallery in the central area, and, while the category is current, the window's drops,
// pastes, open button and Open shortcut turned into query images. Owns the search, thumbnail, download and
// metadata controllers of the feature.
#pragma once

class QMainWindow;

namespace zoravi::account {
class Session;
}

namespace zoravi::website {

// Once per main window (a second call does nothing); the workspace lives until the window is destroyed.
void installWorkspace(QMainWindow* window, account::Session& session);

}  // namespace zoravi::website
