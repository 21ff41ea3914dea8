// Opening TIFF files under fixed memory limits and deciding from the tags whether the block reader can render the
// first image (8 or 16-bit RGB or CMYK, contiguous, top-left, a codec from our allow-list).
#pragma once

#include "imaging/cmyk_color_transform.h"
#include "imaging/deep_color_transform.h"

#include <QByteArray>
#include <QColorSpace>
#include <QSize>
#include <QString>

#include <memory>
#include <vector>

typedef struct tiff TIFF;

namespace zoravi::platform {
class GuardedFileMapping;
}

namespace zoravi::tiff_detail {

struct TiffCloser {
    void operator()(TIFF* tiff) const;
};
using TiffHandle = std::unique_ptr<TIFF, TiffCloser>;

inline constexpr qint64 maxSingleAllocation = 16 * 1024 * 1024;
inline constexpr qint64 maxCumulatedAllocation = 64 * 1024 * 1024;

// The most decoded bytes a reader holds of one strip or tile: a share of the memory the machine has free, from
// 16 MiB to 64 MiB. Taller strips of a codec that decodes row by row are read in parts of at most this size;
// larger tiles are refused.
qint64 decodedBlockLimit();
// Test hook: the limit whatever the machine has; 0 gives the machine's again.
void setDecodedBlockLimitForTesting(qint64 bytes);

// Opens a TIFF in `mode` with libtiff's own messages swallowed; maxSingleAllocation 0 means libtiff's default.
// Null on failure.
TIFF* openQuietTiff(const QString& path, const char* mode, qint64 maxSingleAllocation = 0);

// Opens the file read-only (no memory mapping by libtiff), with libtiff's messages swallowed, at most 16 MiB per
// allocation and at most 64 MiB of tag data. Null on any failure.
TiffHandle openTiff(const QString& path);

// The same with another limit for the tag data in total.
TiffHandle openTiff(const QString& path, qint64 maxTagData);

struct TiffLayout;
// The same for reading the pixels of `layout`: libtiff's row-by-row reading of compressed strips keeps sixteen rows
// of compressed data ahead, which a very wide image needs room for.
TiffHandle openTiffFor(const QString& path, const TiffLayout& layout);

// openTiffFor over a mapping of the whole file shared by several handles: libtiff decodes strips where they lie in
// the mapping instead of reading each into a buffer of the handle's own. The mapping must outlive the handle; bytes
// of the file cut off under it read as zeros and mark it damaged, so its readers check that after reading. Null on
// any failure.
TiffHandle openMappedTiffFor(const std::shared_ptr<const platform::GuardedFileMapping>& mapping, const QString& path,
                             const TiffLayout& layout);

// True when a handle from openTiffFor can hold the stored bytes of every compressed strip of `layout` (libtiff
// reads a strip whole into a buffer of its own before decoding it).
bool readingHandlesHoldStrips(const TiffLayout& layout);

// The same limits for a TIFF held in memory (an embedded preview); the handle keeps its own reference to the bytes.
// It has no file name, so readTiffLayout refuses raw strips on it (their Predictor entry is read from the file).
TiffHandle openTiffInMemory(const QByteArray& bytes);

// True when the first directory's tag data (what libtiff will hold in memory for it) stays within `limit` bytes;
// libtiff 4.5 has no cumulative allocation limit of its own.
bool tiffTagDataWithinLimit(const QString& path, qint64 limit);

struct TiffLayout {
    QSize size { -1, -1 };
    quint32 blockWidth = 0;
    quint32 blockRows = 0;
    qint64 blockBytes = 0;
    bool tiled = false;
    bool rawStrips = false;
    // Rows of a stored strip when the strips are taller than decodedBlockLimit allows and are read in parts of
    // blockRows rows each (the blocks are then those parts); 0 when blocks are the stored strips or tiles.
    quint32 stripRows = 0;
    // Compressed strips whose codec fills the bytes asked for and stops (LZW, Deflate, PackBits): a strip can be
    // decoded in part, in whole rows when a predictor undoes them row by row.
    bool stripPrefixes = false;
    bool wholeRowPrefixes = false;
    std::vector<quint64> stripOffsets;
    std::vector<quint64> stripByteCounts;
    // Compressed strips: the stored bytes of the largest one, which a handle reading the file holds at once.
    quint64 largestStripBytes = 0;
    QColorSpace colorSpace;
    QByteArray iccProfile;
    std::shared_ptr<CmykColorTransform> transform;      // 8-bit CMYK with a profile
    std::shared_ptr<DeepColorTransform> deepTransform;  // 16-bit, except CMYK without a profile
    bool unprofiledCmyk = false;
    int channels = 3;
    int samplesPerPixel = 3;
    int bitsPerSample = 8;

    int bytesPerSample() const { return bitsPerSample / 8; }
    qint64 storedRowBytes() const { return qint64(blockWidth) * samplesPerPixel * bytesPerSample(); }
    // Rows of one stored strip (tiles: of one tile).
    quint32 storedBlockRows() const { return stripRows ? stripRows : blockRows; }
    int dotsPerMeterX = 0;
    int dotsPerMeterY = 0;
    int orientation = 1;  // TIFF Orientation, 1 (top-left) to 8
};

// Colour transforms for another thread: the 8-bit CMYK transform gets a colour cache of its own (its Little CMS
// transform is shared). False when that cache cannot be allocated.
bool renewTransforms(TiffLayout* layout);

// True when the image can be rendered; fills `layout`. A CMYK image without a profile is accepted (with
// unprofiledCmyk set) only when allowUnprofiledCmyk is true.
bool readTiffLayout(TIFF* tiff, TiffLayout* layout, bool allowUnprofiledCmyk);

// For readers that want the stored samples and deal with colour themselves: any orientation (the layout describes
// the stored rows; `orientation` says how to turn them), the profile's bytes kept as they are, no transforms made.
bool readTiffPixelLayout(TIFF* tiff, TiffLayout* layout);

// Dots per metre from XResolution, YResolution and ResolutionUnit (inch or centimetre); an axis without a usable
// value keeps what the pointer holds.
void readTiffResolution(TIFF* tiff, int* dotsPerMeterX, int* dotsPerMeterY);

// False when the first image's tiles reach far past the image (a 16 x 16 picture in one 8,192 x 8,192 tile): every
// reader would decode the whole block for a few pixels. Tiles within the 16-pixel tile granularity of the image, or
// within the block budget, pass; strips never exceed the image.
bool tiffBlocksFitImage(TIFF* tiff);

// True when two strips or tiles of a compressed first image share bytes of the file: a few KB whose blocks all
// point at the same compressed run would decode to gigapixels. Uncompressed blocks cost what they read and are
// not judged here.
bool tiffBlocksOverlap(TIFF* tiff);
// True when two uncompressed strips or tiles of the first image share bytes of the file: the file lacks the data
// of all but one, and a reader would draw that one repeated.
bool tiffRawBlocksShared(TIFF* tiff);

// True when a strip or tile of the first image reaches past `fileBytes`: its data cannot all be there.
bool tiffBlocksPastEnd(TIFF* tiff, qint64 fileBytes);

// The compressions we accept, whatever else the libtiff in use was built with.
bool isAllowedCompression(int compression);

}  // namespace zoravi::tiff_detail
