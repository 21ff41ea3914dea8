// Packs equal or unequal prints onto as few fabric boards as possible (maximal rectangles, best short side fit,
// a quarter turn when that fits tighter), with a gap to the right of and below every print.
#pragma once

#include <QSize>
#include <QtGlobal>

#include <vector>

namespace zoravi {

// One print on a board, in board pixels; width and height are as placed (exchanged when rotated), without the gap.
struct FabricBoardPlacement {
    qint32 sourceIndex = 0;
    qint32 board = 0;
    qint32 x = 0;
    qint32 y = 0;
    qint32 width = 0;
    qint32 height = 0;
    bool rotated = false;
};

// True when every print was placed. False without touching *placements for a null output, a negative board side,
// no prints or a negative gap; false with the placements made so far when a print has a negative side or fits no
// empty board either way. The number of boards is one more than the largest board number placed.
bool layoutFabricBoards(QSize board, const std::vector<QSize>& prints, int gap,
                        std::vector<FabricBoardPlacement>* placements);

}  // namespace zoravi
