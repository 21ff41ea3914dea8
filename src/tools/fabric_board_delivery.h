// Places verified fabric board pages in the output folder under names that replace nothing, not even a file that
// appeared after its name was chosen.
#pragma once

#include "tools/fabric_board_generator.h"

#include <QDir>
#include <QSet>
#include <QString>

#include <atomic>
#include <functional>
#include <vector>

namespace zoravi {

// One written page: where it lies, the base name of its final file and the path chosen for it.
struct FabricBoardPage {
    QString path;
    QString baseName;
    QString target;
};

// The first "<base>.tif", "<base>-2.tif", ... in the folder that neither exists nor is among taken.
QString freeFabricBoardName(const QDir& folder, const QString& base, const QSet<QString>& taken);

// Moves the pages to their targets in order, checking the cancel flag before each one. A target taken meanwhile
// moves on to the next free name. On success the result carries the page count and no message; a failure or a
// cancel says how many files are already in the folder. `delivered` (may be empty) is told the running count
// after each file.
FabricBoardResult deliverFabricBoardPages(const std::vector<FabricBoardPage>& pages, const QDir& folder,
                                          const std::atomic<bool>& cancel,
                                          const std::function<void(int)>& delivered = {});

}  // namespace zoravi
