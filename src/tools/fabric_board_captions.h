// Renders the source file names that a fabric board prints in the bottom-right corner of every print.
#pragma once

#include "tools/fabric_board_input.h"
#include "tools/fabric_board_layout.h"

#include <QImage>
#include <QPoint>

#include <vector>

namespace zoravi {

// One rendered caption: its top-left corner on the board and an ARGB32 image, transparent where there is no text.
struct BoardCaption {
    QPoint position;
    QImage image;
};

// At most one caption per placement, in placement order; prints of the same source, size and rotation share one
// rendering. Touches no file.
std::vector<BoardCaption> renderBoardCaptions(const std::vector<FabricBoardSource>& sources,
                                              const std::vector<FabricBoardPlacement>& placements);

}  // namespace zoravi
