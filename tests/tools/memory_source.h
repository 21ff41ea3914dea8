// An in-memory fabric board source for the sampler and page writer tests: pixel values from a function, rows
// served by the row reader and, when asked, as mapped pixels; and the pixel values of the generator's test files.
#pragma once

#include "tools/fabric_board_input.h"

#include <functional>
#include <vector>

namespace zoravi::test {

// Channel k of pixel (x, y) in the TIFF sources of the generator and converted-row tests.
inline uint8_t sourceValue(int x, int y, int k)
{
    return uint8_t(x * 7 + y * 3 + k * 50);
}

struct MemorySource {
    MemorySource(int width, int height, int channels, double dpiX, double dpiY,
                 const std::function<uint8_t(int, int, int)>& value, bool mapped, const QString& name = "memory.tif");
    MemorySource(const MemorySource&) = delete;
    MemorySource& operator=(const MemorySource&) = delete;

    const uint8_t* pixel(int x, int y) const;

    std::vector<uint8_t> pixels;
    FabricBoardSource source;
};

}  // namespace zoravi::test
