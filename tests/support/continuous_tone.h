// Photo-like pixel rows for colour and speed measurements: smooth gradients, soft shapes, several octaves of value
// noise and a fine grain, with a few hard edges; nearly every pixel is a different ink combination, unlike the
// swatch fixtures that the colour cache answers from a handful of entries.
#pragma once

#include <QByteArray>
#include <QImage>

#include <cstdint>

namespace zoravi::test {

// Fills row y of a width x ? image with `samples` 8-bit samples per pixel (3: RGB, 4: CMYK inks). The same
// arguments always give the same bytes; seed varies the picture.
void fillContinuousTone(int y, uint8_t* row, int width, int samples, quint32 seed = 1);
// The same row's pixels firstX .. firstX + count - 1 only, written from the start of `out`.
void fillContinuousToneSpan(int y, uint8_t* out, int width, int firstX, int count, int samples, quint32 seed = 1);

// CIEDE2000 differences between two RGB888 images of one size, read as sRGB: mean and 99th percentile. Negative
// values when the images cannot be compared.
struct ColourDifference {
    double mean = -1;
    double p99 = -1;
    double max = -1;
};
ColourDifference ciede2000(const QImage& a, const QImage& b);

}  // namespace zoravi::test
