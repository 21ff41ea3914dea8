// Writes TIFF fixtures with libtiff: RGB, CMYK, grey, with alpha, 8 or 16 bits, striped or tiled, any compression
// libtiff can encode, with or without resolution, InkSet, ICC and Photoshop-resource tags; big files cheaply (one
// compressed block repeated, or sparse uncompressed strips).
#pragma once

#include <QByteArray>
#include <QList>
#include <QSize>
#include <QString>

#include <cstdint>
#include <functional>

namespace zoravi::test {

struct TiffFixture {
    int width = 16;
    int height = 16;
    int samplesPerPixel = 3;
    int bitsPerSample = 8;
    int photometric = 2;      // PHOTOMETRIC_RGB
    int compression = 1;      // COMPRESSION_NONE
    int rowsPerStrip = 0;     // 0: libtiff's default strip size
    QSize tileSize;           // valid: a tiled file with tiles of this size
    int planarConfig = 1;     // PLANARCONFIG_CONTIG
    int orientation = 0;      // 0: no tag
    int inkSet = 0;           // 0: no tag
    int resolutionUnit = 0;   // 0: no tag
    double xResolution = 0;   // 0: no tag
    double yResolution = 0;   // 0: no tag
    QByteArray iccProfile;    // empty: no tag
    QList<uint16_t> extraSamples;
    int pages = 1;
    int predictor = 0;        // 0: no tag
    int fillOrder = 0;        // 0: no tag
    int sampleFormat = 0;     // 0: no tag
    QByteArray photoshopResources;  // tag 34377; empty: no tag
    bool bigTiff = false;
    bool bigEndian = false;   // "MM" byte order; rows are still filled in the machine's own order
    // Only the first strip or tile is filled and encoded; every other block repeats its encoded bytes, so a huge
    // image costs one block of work. The picture then repeats with the period of one block.
    bool repeatFirstBlock = false;
};

// Fills one decoded row (page, row number, bytes of the row, its size). Planar files get the row of each plane in
// turn with the plane passed as page * 1000 + plane; tiled files are written from rows as well.
using TiffRowFiller = std::function<void(int page, int y, uint8_t* row, qsizetype size)>;

// A deterministic pattern: every byte a function of its position, row and page.
void fillTestPattern(int page, int y, uint8_t* row, qsizetype size);

// Writes the file; returns an error text, empty on success.
QString writeTiff(const QString& path, const TiffFixture& fixture, const TiffRowFiller& fill = fillTestPattern);

// Writes an uncompressed, contiguous, striped 8-bit image of any size without writing its pixels: the strips are a
// hole in a sparse file and read as zeros (white for CMYK, black for RGB). Uses photometric, samplesPerPixel,
// rowsPerStrip (0: 64), inkSet, iccProfile, extraSamples and the resolution fields; BigTIFF when the pixels
// pass 4 GiB or bigTiff is set. Returns an error text, empty on success.
QString writeSparseTiff(const QString& path, const TiffFixture& fixture);

// Bytes of a profile from /usr/share/color/icc/ghostscript ("default_cmyk.icc", "srgb.icc", ...); empty when missing.
QByteArray ghostscriptProfile(const QString& name);

// Offsets and byte counts of the first image's strips (or tiles), read back with libtiff; empty on failure.
struct TiffBlocks {
    QList<quint64> offsets;
    QList<quint64> byteCounts;
};
TiffBlocks readTiffBlocks(const QString& path);

// Overwrites the value of an existing one-value SHORT or LONG entry of the first directory of a little-endian
// classic TIFF (to make files that libtiff would not write, such as an uncompressed image with a Predictor tag).
// The entry's type becomes LONG when the value does not fit a SHORT. Returns false when the entry is missing.
bool patchTiffTag(const QString& path, quint16 tag, quint32 value);

// Rewrites a single-image little-endian classic TIFF (as libtiff writes it, directory behind the pixels) so that its
// directory and tag values come first and the strips or tiles follow, the way Photoshop lays files out: a copy cut
// short then still opens, with its last blocks missing. Returns an error text, empty on success.
QString moveTiffDirectoryToFront(const QString& path);

}  // namespace zoravi::test
