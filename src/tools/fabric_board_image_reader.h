// Reads a PNG or JPG fabric board source once and keeps its 8-bit RGB (or CMYK) pixels in a memory-mapped cache
// file, so the decoded image does not stay in memory while boards are written.
#pragma once

#include <QString>

#include <atomic>

namespace zoravi {

class FabricBoardInput;

// Reads input.path into a pixel file in folder. Returns an error text, empty on success, "已取消" when the cancel
// flag stopped it.
QString readFabricBoardImage(FabricBoardInput& input, const QString& folder, const std::atomic<bool>* cancel);

// Whether the file declares a physical resolution before its image data: a PNG pHYs chunk in metres, a JPEG JFIF
// header in dots per inch or centimetre, or a JPEG Exif block. Reads at most the first 4 MiB.
bool declaresResolution(const QString& path, bool png);

}  // namespace zoravi
