// Opens a TIF/TIFF fabric board source (and every written page, to verify it) for row-by-row reading.
#pragma once

#include <QString>

struct tiff;

namespace zoravi {

class FabricBoardInput;

// Opens a TIFF with libtiff's own messages swallowed; maxSingleAllocation 0 means libtiff's default. Null on
// failure.
struct tiff* openQuietTiff(const QString& path, const char* mode, qint64 maxSingleAllocation = 0);

// Opens input.path; on success the input's handle, size, channels, photometric, ICC profile, resolution, row
// slots, rowsPerStrip and sequentialStrips are set. Returns an error text, empty on success.
QString openFabricBoardTiff(FabricBoardInput& input);

}  // namespace zoravi
