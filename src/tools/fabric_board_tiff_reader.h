// Opens a TIF/TIFF fabric board source (and every written page, to verify it) for row-by-row reading, through the
// preview's own TIFF block reader: whatever the preview reads (8 or 16-bit RGB or CMYK, strips of any height, tiles,
// every codec it decodes, every orientation), under the preview's checks of declared size against the file's
// bytes.
#pragma once

#include <QString>

namespace zoravi {

class FabricBoardInput;

// Opens input.path; on success the input's reader, size, channels, photometric, ICC profile, resolution, orientation
// and row slots are set (sizes and resolution as the picture is shown, after its orientation). A picture stored
// turned by a quarter is copied into a pixel file in pixelFolder (empty: the system's temporary folder). Returns an
// error text that names the file and what is wrong, empty on success.
QString openFabricBoardTiff(FabricBoardInput& input, const QString& pixelFolder = QString());

}  // namespace zoravi
