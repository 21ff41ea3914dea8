// Reads a small TIFF back with libtiff for assertions: its layout and resolution tags, InkSet, ICC bytes and the
// decoded rows of its first directory.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace zoravi::test {

struct TiffProbe {
    int width = 0;
    int height = 0;
    int samplesPerPixel = 0;
    int bitsPerSample = 0;
    int photometric = -1;
    int compression = -1;
    int pages = 0;
    std::optional<int> inkSet;
    std::optional<int> resolutionUnit;
    std::optional<float> xResolution;
    std::optional<float> yResolution;
    std::optional<QByteArray> iccProfile;
    std::vector<std::vector<uint8_t>> rows;  // striped files only

    // The samples of pixel (x, y).
    std::vector<uint8_t> pixel(int x, int y) const;
};

// nullopt when libtiff cannot open the file.
std::optional<TiffProbe> probeTiff(const QString& path, bool readRows = true);

}  // namespace zoravi::test
