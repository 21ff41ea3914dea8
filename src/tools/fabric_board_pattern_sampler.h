// Fills one print of a fabric board with its source's pattern at the source's physical size: every cell pixel maps
// to a source position, wrapped around the source's edges and interpolated bilinearly; rotated prints show the
// source turned a quarter turn clockwise.
#pragma once

#include "tools/fabric_board_input.h"
#include "tools/fabric_board_layout.h"

#include <QRect>

#include <cstdint>
#include <vector>

namespace zoravi {

// The source position of one output column or row: the two neighbouring source indexes and the second's weight.
struct SampleTap {
    qint32 first = 0;
    qint32 second = 0;
    double weight = 0;
};

// The board pixels a print covers: its whole cell, edges inclusive.
QRect placementTargetRect(const FabricBoardSource& source, const FabricBoardPlacement& placement);

// n taps over a source of length L with `step` source pixels per output pixel, walked backwards when reverse is set.
std::vector<SampleTap> buildSampleTaps(int n, int length, double step, bool reverse);

class FabricBoardPatternSampler {
public:
    FabricBoardPatternSampler(const FabricBoardSource& source, const FabricBoardPlacement& placement,
                              double boardDpiX, double boardDpiY);

    // Writes count pixels of the cell's row, from column firstColumn, in the source's channel layout. False when a
    // source row cannot be read, a rotated source has no mapped pixels, or the range lies outside the cell.
    bool readRow(int row, int firstColumn, int count, uint8_t* out) const;

private:
    const FabricBoardSource* m_source;
    bool m_rotated;
    bool m_wholeColumns = false;  // every column tap falls on a source column: rows are copied in runs
    std::vector<SampleTap> m_columnTaps;
    std::vector<SampleTap> m_rowTaps;
};

}  // namespace zoravi
