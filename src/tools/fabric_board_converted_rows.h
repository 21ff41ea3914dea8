// A fabric board source's pixels converted into the board's colour once per run, each row the first time a board
// needs it, into a sparse mapped pixel file: the boards then sample converted rows instead of converting every
// output pixel through the colour transform.
#pragma once

#include "tools/fabric_board_input.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <vector>

namespace zoravi {

class FabricBoardConvertedRows {
public:
    // The original view must carry a colour transform into `channels` channels; folder holds the pixel file.
    FabricBoardConvertedRows(FabricBoardSource original, int channels, const QString& folder);

    bool isOpen() const { return m_pixels != nullptr; }
    // The converted row (width * channels bytes, valid for this object's life); null when the source row cannot
    // be read or its conversion cannot be stored.
    const uint8_t* row(int y);
    // Converts every row now (for prints that read the source by columns); false on a failed read or cancel.
    bool convertAll(const std::atomic<bool>* cancel);
    // The source as the page writer samples it: the board's channels, no transform, rows from row(). The mapped
    // pixels are given only once every row is converted.
    FabricBoardSource view();

private:
    FabricBoardSource m_original;
    int m_channels;
    qint64 m_rowBytes;
    MappedPixelFile m_file;
    const uint8_t* m_pixels = nullptr;
    std::vector<uint8_t> m_scratch;
    std::vector<bool> m_converted;
    int m_remaining;
};

}  // namespace zoravi
