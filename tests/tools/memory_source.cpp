/*
 * Serves a generated picture from memory as an image source, calling the value function once per
 * sample.
 */
#include "memory_source.h"

namespace zoravi::test {

MemorySource::MemorySource(int width, int height, int channels, double dpiX, double dpiY,
                           const std::function<uint8_t(int, int, int)>& value, bool mapped, const QString& name)
{
    pixels.resize(size_t(width) * size_t(height) * size_t(channels));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int k = 0; k < channels; ++k)
                pixels[size_t((y * width + x) * channels + k)] = value(x, y, k);
    source.path = QStringLiteral("/patterns/") + name;
    source.width = width;
    source.height = height;
    source.channels = channels;
    source.photometric = channels == 4 ? 5 : 2;
    source.dpiX = dpiX;
    source.dpiY = dpiY;
    // The reader captures this and mappedPixels points into the same buffer, so the object must
    // outlive their users and pixels must not be resized afterwards. Rows outside the picture give
    // null.
    source.rowReader = [this, width, height, channels](int y) -> const uint8_t* {
        return y >= 0 && y < height ? pixels.data() + size_t(y) * size_t(width) * size_t(channels) : nullptr;
    };
    source.mappedPixels = mapped ? pixels.data() : nullptr;
}

const uint8_t* MemorySource::pixel(int x, int y) const
{
    return pixels.data() + (size_t(y) * size_t(source.width) + size_t(x)) * size_t(source.channels);
}

}  // namespace zoravi::test
