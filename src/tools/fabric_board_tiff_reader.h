// Opens a TIF/TIFF fabric board source (and every written page, to verify it) for row-by-row reading.
#pragma once

#include <QString>

namespace zoravi {

class FabricBoardInput;

// Opens input.path; on success the input's handle, size, channels, photometric, ICC profile, resolution, row
// slots, rowsPerStrip and sequentialStrips are set. Returns an error text, empty on success.
QString openFabricBoardTiff(FabricBoardInput& input);

}  // namespace zoravi
