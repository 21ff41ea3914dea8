/*
 * Opens TIFF data through libtiff and turns the tags of a handle's current directory into a
 * TiffLayout. Apart from openQuietTiff, the openers first walk the raw first directory and add up
 * the memory its tags would need; libtiff sees the data only when the sum is within the limit.
 * Both layout readers share readLayout, which checks the tags, then records the block geometry and
 * last the colour handling. A finished layout goes back into openTiffFor or openMappedTiffFor,
 * where it sets the allocation cap. The decoded block limit is shared by the whole process.
 */
#include "imaging/tiff_layout.h"

#include "platform/file_name_codec.h"
#include "platform/guarded_file_mapping.h"
#include "platform/memory_status.h"
#include "platform/qt_compat.h"

#include <QFile>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <functional>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tiffio.h>

namespace zoravi::tiff_detail {
namespace {

// Both limits apply together: an image 1,000,000 pixels wide may have at most 4,000 rows.
constexpr quint32 maxSide = 1'000'000;
constexpr quint64 maxPixels = 4'000'000'000ULL;
// Checked for uncompressed strips, whose offset and byte count tables are copied into the layout.
constexpr quint32 maxStrips = 1'000'000;

int silentTiffHandler(TIFF*, void*, const char*, const char*, va_list)
{
    // A non-zero result tells libtiff that the message is handled, so its global handlers are not
    // called.
    return 1;
}

// Joins bytes from the most significant down, walking backwards for little-endian data: 2A 00
// gives 42. The caller must have checked that offset + size lies inside the array.
quint64 readUnsigned(const QByteArray& bytes, qsizetype offset, int size, bool bigEndian)
{
    quint64 value = 0;
    for (int i = 0; i < size; ++i) {
        const quint64 byte = quint8(bytes.at(offset + (bigEndian ? i : size - 1 - i)));
        value = (value << 8) | byte;
    }
    return value;
}

// Bytes libtiff keeps in memory per value of a field of this type.
int fieldTypeSize(quint64 type)
{
    // A type not listed counts as 8 bytes, the largest size here, so an unknown type cannot make
    // the tag data look smaller than it is.
    switch (type) {
    case TIFF_BYTE:
    case TIFF_ASCII:
    case TIFF_SBYTE:
    case TIFF_UNDEFINED:
        return 1;
    case TIFF_SHORT:
    case TIFF_SSHORT:
        return 2;
    case TIFF_LONG:
    case TIFF_SLONG:
    case TIFF_FLOAT:
    case TIFF_IFD:
        return 4;
    default:
        return 8;
    }
}

bool isStripOrTileTable(quint64 tag)
{
    return tag == TIFFTAG_STRIPOFFSETS || tag == TIFFTAG_STRIPBYTECOUNTS || tag == TIFFTAG_TILEOFFSETS
        || tag == TIFFTAG_TILEBYTECOUNTS;
}

// Up to `size` bytes at `offset` of the file descriptor, without moving its offset.
QByteArray preadBytes(int fd, quint64 offset, qint64 size)
{
    QByteArray bytes(qsizetype(size), Qt::Uninitialized);
    ssize_t count;
    // A read interrupted by a signal is repeated, but a short read is not continued; callers
    // compare the returned size with what they asked for.
    do {
        count = ::pread(fd, bytes.data(), size_t(size), off_t(offset));
    } while (count < 0 && errno == EINTR);
    // Cuts off the part of the uninitialized buffer that pread did not fill; an error leaves an
    // empty array.
    bytes.truncate(count < 0 ? 0 : qsizetype(count));
    return bytes;
}

// Bytes of the file a handle reads: through its descriptor, or (handles on memory or a mapping) by its name.
QByteArray readFileAt(TIFF* tiff, quint64 offset, qint64 size)
{
    if (const int fd = TIFFFileno(tiff); fd >= 0)
        return preadBytes(fd, offset, size);
    QFile file;
    if (!platform::openForReading(file, platform::decodeFileName(TIFFFileName(tiff))) || !file.seek(qint64(offset)))
        return {};
    return file.read(size);
}

// The Predictor tag is defined only by the codecs that use it; on an uncompressed image libtiff drops it while
// reading the directory, so the entry is read from the file itself. 1 when absent, 0 when unreadable.
quint32 predictorOf(TIFF* tiff)
{
    const bool big = TIFFIsBigTIFF(tiff);
    const bool bigEndian = TIFFIsBigEndian(tiff);
    const quint64 directory = quint64(TIFFCurrentDirOffset(tiff));
    // A classic directory has a 2-byte entry count and 12-byte entries, BigTIFF an 8-byte count
    // and 20-byte entries. Both entries start with a 2-byte tag and a 2-byte type, followed by the
    // value count and the value field.
    const int countSize = big ? 8 : 2;
    const int entrySize = big ? 20 : 12;
    const QByteArray countBytes = readFileAt(tiff, directory, countSize);
    if (countBytes.size() != countSize)
        return 0;
    const quint64 count = readUnsigned(countBytes, 0, countSize, bigEndian);
    // Checked before the multiplication below, which keeps the read at 4096 x 20 = 81,920 bytes or
    // less.
    if (count > 4096)
        return 0;
    const QByteArray entries = readFileAt(tiff, directory + quint64(countSize), qint64(count) * entrySize);
    if (entries.size() != qsizetype(count) * entrySize)
        return 0;
    for (quint64 i = 0; i < count; ++i) {
        const qsizetype at = qsizetype(i) * entrySize;
        if (readUnsigned(entries, at, 2, bigEndian) != TIFFTAG_PREDICTOR)
            continue;
        const quint64 type = readUnsigned(entries, at + 2, 2, bigEndian);
        const quint64 values = readUnsigned(entries, at + 4, big ? 8 : 4, bigEndian);
        // The value field follows the value count, at byte 8 of a classic entry and byte 12 of a
        // BigTIFF one. A single SHORT or LONG is stored there directly, at its start in either
        // byte order, so no offset has to be followed.
        const qsizetype value = at + (big ? 12 : 8);
        if (values != 1)
            return 0;
        if (type == TIFF_SHORT)
            return quint32(readUnsigned(entries, value, 2, bigEndian));
        if (type == TIFF_LONG)
            return quint32(readUnsigned(entries, value, 4, bigEndian));
        return 0;
    }
    return 1;
}

// Picks the one colour path the pixels will take: 16-bit samples need a deep transform, 8-bit CMYK
// a CMYK transform, and 8-bit RGB just a colour space. A profile that is present but cannot be
// used refuses the image instead of being ignored.
bool readColorInformation(TIFF* tiff, TiffLayout* layout, bool cmyk, bool allowUnprofiledCmyk)
{
    uint32_t length = 0;
    void* data = nullptr;
    if (!TIFFGetField(tiff, TIFFTAG_ICCPROFILE, &length, &data)) {
        // 16-bit RGB still needs a transform without a profile, made here from an empty one.
        // 16-bit CMYK without a profile goes on to the unprofiled case below.
        if (!cmyk && layout->bitsPerSample == 16) {
            layout->deepTransform = DeepColorTransform::create({}, 3);
            return layout->deepTransform != nullptr;
        }
        if (!cmyk)
            return true;
        // The flag is set together with the result, so an accepted layout tells its user that no
        // transform was made for the CMYK samples.
        layout->unprofiledCmyk = allowUnprofiledCmyk;
        return allowUnprofiledCmyk;
    }
    if (!data || length < 1 || length > quint32(CmykColorTransform::maxProfileBytes))
        return false;
    // A deep copy, since libtiff owns the tag data and frees it with the handle.
    const QByteArray profile(static_cast<const char*>(data), qsizetype(length));
    if (layout->bitsPerSample == 16) {
        layout->iccProfile = profile;
        layout->deepTransform = DeepColorTransform::create(profile, layout->channels);
        return layout->deepTransform != nullptr;
    }
    if (cmyk) {
        layout->iccProfile = profile;
        layout->transform = CmykColorTransform::create(profile);
        return layout->transform != nullptr;
    }
    layout->colorSpace = QColorSpace::fromIccProfile(profile);
    // A profile of another model, such as grey, does not describe three-channel pixels and refuses
    // the image.
    return compat::colorModel(layout->colorSpace) == compat::ColorModel::Rgb;
}

// Records how the pixels are split into blocks. It relies on the size, samples per pixel and bits
// per sample already being in the layout. Uncompressed strips leave with their file offsets and
// byte counts; other blocks must fit the decoded block limit, whole or in parts.
bool readBlockLayout(TIFF* tiff, TiffLayout* layout, quint16 compression)
{
    const quint32 height = quint32(layout->size.height());
    layout->tiled = TIFFIsTiled(tiff);
    if (layout->tiled) {
        uint32_t tileWidth = 0;
        uint32_t tileLength = 0;
        TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &tileWidth);
        TIFFGetField(tiff, TIFFTAG_TILELENGTH, &tileLength);
        layout->blockWidth = tileWidth;
        layout->blockRows = tileLength;
        layout->blockBytes = qint64(TIFFTileSize64(tiff));
    } else {
        uint32_t rowsPerStrip = 0;
        TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
        layout->blockWidth = quint32(layout->size.width());
        // Without the tag libtiff reports the largest 32-bit number, meaning a single strip; the
        // minimum turns that into the image height, which the size check below needs.
        layout->blockRows = std::min(rowsPerStrip, height);
        layout->blockBytes = qint64(TIFFStripSize64(tiff));
    }
    layout->rawStrips = !layout->tiled && compression == COMPRESSION_NONE;
    if (!layout->tiled && !layout->rawStrips) {
        layout->stripPrefixes = compression == COMPRESSION_LZW || compression == COMPRESSION_ADOBE_DEFLATE
            || compression == COMPRESSION_DEFLATE || compression == COMPRESSION_PACKBITS;
        uint16_t predictor = PREDICTOR_NONE;
        // Asked only for codecs that define the tag. PackBits has none, so its predictor stays at
        // PREDICTOR_NONE.
        if (layout->stripPrefixes && compression != COMPRESSION_PACKBITS)
            TIFFGetFieldDefaulted(tiff, TIFFTAG_PREDICTOR, &predictor);
        layout->wholeRowPrefixes = predictor != PREDICTOR_NONE;
        // The largest compressed strip decides later, in readingHandlesHoldStrips, whether a strip
        // fits the allocation cap.
        for (quint32 strip = 0, strips = TIFFNumberOfStrips(tiff); strip < strips; ++strip)
            layout->largestStripBytes = std::max<quint64>(layout->largestStripBytes, TIFFGetStrileByteCount(tiff, strip));
    }
    if (layout->rawStrips) {
        uint16_t fillOrder = 0;
        TIFFGetFieldDefaulted(tiff, TIFFTAG_FILLORDER, &fillOrder);
        // The stored bytes are the samples themselves only with normal bit order and no predictor.
        // A predictor entry that cannot be read gives 0 and is refused as well.
        if (fillOrder != 1 || predictorOf(tiff) != 1)
            return false;
    }
    if (layout->blockWidth == 0 || layout->blockRows == 0 || layout->blockBytes <= 0)
        return false;
    // The size libtiff reports must match the plain product exactly, so rows can be addressed by
    // multiplication. A 256 x 256 tile with three 16-bit samples must be 256 x 256 x 3 x 2 =
    // 393,216 bytes.
    if (quint64(layout->blockBytes)
        != quint64(layout->blockWidth) * quint64(layout->blockRows) * quint64(layout->samplesPerPixel)
            * quint64(layout->bytesPerSample()))
        return false;
    if (!layout->rawStrips) {
        const qint64 limit = decodedBlockLimit();
        if (layout->blockBytes <= limit)
            return true;
        // Tiles are decoded whole; strips of these codecs can be decoded row by row, in parts.
        if (layout->tiled || !layout->stripPrefixes)
            return false;
        const qint64 rowBytes = layout->storedRowBytes();
        // Parts of equal height that divide the strip: a part never reaches into the next strip.
        layout->stripRows = layout->blockRows;
        // Takes as many rows as the limit allows, at least one, then goes down to the nearest
        // divisor of the strip height. With a limit of 16,777,216 bytes, rows of 30,000 bytes and
        // strips of 1,000 rows, it starts at 559 and stops at 500. The loop ends at 1 at the
        // latest.
        quint32 partRows = quint32(std::clamp<qint64>(limit / rowBytes, 1, layout->blockRows));
        while (layout->stripRows % partRows != 0)
            --partRows;
        // From here on blockRows and blockBytes describe a part, while stripRows keeps the height
        // of the strip in the file.
        layout->blockRows = partRows;
        layout->blockBytes = qint64(layout->blockRows) * rowBytes;
        layout->stripPrefixes = false;
        layout->wholeRowPrefixes = false;
        return true;
    }

    const quint32 strips = TIFFNumberOfStrips(tiff);
    // Tested before the tables are fetched and copied, so their length is bounded.
    if (strips < 1 || strips > maxStrips)
        return false;
    uint64_t* offsets = nullptr;
    uint64_t* byteCounts = nullptr;
    if (!TIFFGetField(tiff, TIFFTAG_STRIPOFFSETS, &offsets) || !TIFFGetField(tiff, TIFFTAG_STRIPBYTECOUNTS, &byteCounts)
        || !offsets || !byteCounts)
        return false;
    // The tables belong to libtiff and go away with the handle; the layout needs copies of its
    // own.
    layout->stripOffsets.assign(offsets, offsets + strips);
    layout->stripByteCounts.assign(byteCounts, byteCounts + strips);
    return true;
}

// Returns `current` for a value that is missing, negative, not finite or too large for an int. 300
// dots per inch times 39.37 gives 11,811 dots per metre.
int dotsPerMeter(float value, double factor, int current)
{
    const double dots = double(value) * factor;
    if (std::isfinite(value) && value > 0 && dots < 2147483647.0)
        return int(std::lround(dots));
    return current;
}

}  // namespace

void readTiffResolution(TIFF* tiff, int* dotsPerMeterX, int* dotsPerMeterY)
{
    // x and y stay 0 when their tags are absent, and dotsPerMeter then leaves the caller's numbers
    // as they were.
    uint16_t unit = RESUNIT_INCH;
    float x = 0;
    float y = 0;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_RESOLUTIONUNIT, &unit);
    TIFFGetField(tiff, TIFFTAG_XRESOLUTION, &x);
    TIFFGetField(tiff, TIFFTAG_YRESOLUTION, &y);
    const double factor = unit == RESUNIT_INCH ? 39.37007874015748 : unit == RESUNIT_CENTIMETER ? 100.0 : 0.0;
    *dotsPerMeterX = dotsPerMeter(x, factor, *dotsPerMeterX);
    *dotsPerMeterY = dotsPerMeter(y, factor, *dotsPerMeterY);
}

void TiffCloser::operator()(TIFF* tiff) const
{
    // For handles on memory or a mapping this also runs their close procedure, which deletes the
    // MemoryTiff or MappedTiff behind them.
    TIFFClose(tiff);
}

namespace {

// Up to `size` bytes of the file at `offset`: fewer at its end, none past it or on a read error.
using ReadAt = std::function<QByteArray(quint64 offset, qint64 size)>;

// Walks the first directory by hand and adds up the memory its values would take, before libtiff
// allocates anything for them. Header or directory data that is malformed or cut short counts as
// over the limit.
bool tagDataWithinLimit(const ReadAt& readAt, quint64 fileSize, qint64 limit)
{
    const QByteArray header = readAt(0, 16);
    // The first two bytes give the byte order, II for little-endian and MM for big-endian. Eight
    // bytes are a complete classic header.
    if (header.size() < 8 || (!header.startsWith("II") && !header.startsWith("MM")))
        return false;
    const bool bigEndian = header.startsWith("MM");
    const quint64 version = readUnsigned(header, 2, 2, bigEndian);
    // 42 marks a classic TIFF and 43 a BigTIFF, whose header takes 16 bytes and must state an
    // offset size of 8.
    const bool big = version == 43;
    if (!big && version != 42)
        return false;
    if (big && (header.size() < 16 || readUnsigned(header, 4, 2, bigEndian) != 8))
        return false;
    const quint64 directory = big ? readUnsigned(header, 8, 8, bigEndian) : readUnsigned(header, 4, 4, bigEndian);
    // With the directory inside the file, adding the count size to its offset below cannot wrap
    // around.
    if (directory > fileSize)
        return false;
    const int countSize = big ? 8 : 2;
    const QByteArray countBytes = readAt(directory, countSize);
    if (countBytes.size() != countSize)
        return false;
    // libtiff itself refuses directories of more than 4,096 entries.
    const quint64 count = readUnsigned(countBytes, 0, countSize, bigEndian);
    if (count > 4096)
        return false;
    const int entrySize = big ? 20 : 12;
    const QByteArray entries = readAt(directory + quint64(countSize), qint64(count) * entrySize);
    if (entries.size() != qsizetype(count) * entrySize)
        return false;
    quint64 total = 0;
    for (quint64 i = 0; i < count; ++i) {
        const qsizetype at = qsizetype(i) * entrySize;
        const quint64 tag = readUnsigned(entries, at, 2, bigEndian);
        const quint64 type = readUnsigned(entries, at + 2, 2, bigEndian);
        const quint64 values = big ? readUnsigned(entries, at + 4, 8, bigEndian) : readUnsigned(entries, at + 4, 4, bigEndian);
        // Strip and tile tables are widened to 64 bits in memory whatever their stored type.
        const quint64 size = isStripOrTileTable(tag) ? 8 : quint64(fieldTypeSize(type));
        // Dividing the limit avoids overflow in values * size: with a limit of 1,000 and 8-byte
        // values, 125 values pass and 126 do not. The sum cannot wrap either, as both of its terms
        // are within the limit when they are added.
        if (values > quint64(limit) / size)
            return false;
        total += values * size;
        if (total > quint64(limit))
            return false;
    }
    return true;
}

// The reader refers to `bytes` without keeping a copy, so the array must outlive it. A range that
// crosses the end is shortened and one that starts past it is empty.
ReadAt memoryReader(const QByteArray& bytes)
{
    return [&bytes](quint64 offset, qint64 size) {
        return offset >= quint64(bytes.size()) ? QByteArray() : bytes.mid(qsizetype(offset), qsizetype(size));
    };
}

// A TIFF held in memory, for libtiff's client procedures; deleted by the close procedure.
struct MemoryTiff {
    QByteArray bytes;
    qint64 position = 0;
};

tmsize_t readMemoryTiff(thandle_t handle, void* data, tmsize_t size)
{
    auto* memory = static_cast<MemoryTiff*>(handle);
    // The position may lie past the end after a seek; nothing is available then. With 100 bytes
    // and the position at 90, a request for 20 delivers 10.
    const qint64 available = std::max<qint64>(0, memory->bytes.size() - memory->position);
    const qint64 count = std::min<qint64>(available, std::max<tmsize_t>(size, 0));
    if (count > 0)
        memcpy(data, memory->bytes.constData() + memory->position, size_t(count));
    memory->position += count;
    return tmsize_t(count);
}

tmsize_t writeMemoryTiff(thandle_t, void*, tmsize_t)
{
    // The handles are read-only, so each write fails. Mapped handles use this procedure too.
    return -1;
}

// libtiff's seek over bytes held in memory: the new position, or -1 (position unchanged) when it would overflow.
toff_t seekWithin(qint64& position, qint64 size, toff_t offset, int whence)
{
    const quint64 base = whence == SEEK_CUR ? quint64(position) : whence == SEEK_END ? quint64(size) : 0;
    // The sum is unsigned, so a wrap shows as a target below the base. A target past the end is
    // accepted, and the read procedures deliver nothing from there.
    const quint64 target = base + offset;
    if (target < base || target > quint64(std::numeric_limits<qint64>::max()))
        return toff_t(-1);
    position = qint64(target);
    return target;
}

toff_t seekMemoryTiff(thandle_t handle, toff_t offset, int whence)
{
    auto* memory = static_cast<MemoryTiff*>(handle);
    return seekWithin(memory->position, memory->bytes.size(), offset, whence);
}

int closeMemoryTiff(thandle_t handle)
{
    delete static_cast<MemoryTiff*>(handle);
    return 0;
}

toff_t sizeOfMemoryTiff(thandle_t handle)
{
    return toff_t(static_cast<MemoryTiff*>(handle)->bytes.size());
}

int mapMemoryTiff(thandle_t, void**, toff_t*)
{
    // Zero tells libtiff that there is no mapping, which leaves it the read procedure.
    return 0;
}

// Nothing to undo: mapped bytes belong to the GuardedFileMapping, which is released through its
// shared pointer.
void unmapMemoryTiff(thandle_t, void*, toff_t)
{
}

// A handle's position in a file mapping shared by several handles; deleted by the close procedure.
struct MappedTiff {
    // Each open handle holds a share, so the mapping outlives the last handle that decodes from
    // it.
    std::shared_ptr<const platform::GuardedFileMapping> mapping;
    qint64 position = 0;
};

tmsize_t readMappedTiff(thandle_t handle, void* data, tmsize_t size)
{
    auto* mapped = static_cast<MappedTiff*>(handle);
    // Same clamping as for memory handles: a position past the end or a negative size copies
    // nothing.
    const qint64 available = std::max<qint64>(0, mapped->mapping->size() - mapped->position);
    const qint64 count = std::min<qint64>(available, std::max<tmsize_t>(size, 0));
    if (count > 0)
        memcpy(data, mapped->mapping->data() + mapped->position, size_t(count));
    mapped->position += count;
    return tmsize_t(count);
}

toff_t seekMappedTiff(thandle_t handle, toff_t offset, int whence)
{
    auto* mapped = static_cast<MappedTiff*>(handle);
    return seekWithin(mapped->position, mapped->mapping->size(), offset, whence);
}

int closeMappedTiff(thandle_t handle)
{
    // Gives up this handle's share of the mapping; other handles on it go on reading.
    delete static_cast<MappedTiff*>(handle);
    return 0;
}

toff_t sizeOfMappedTiff(thandle_t handle)
{
    return toff_t(static_cast<MappedTiff*>(handle)->mapping->size());
}

// libtiff then reads strips in place.
int mapMappedTiff(thandle_t handle, void** base, toff_t* size)
{
    // The const_cast below only satisfies the signature of the procedure. The bytes stay
    // read-only, as the handles are opened with mode "r".
    const auto* mapped = static_cast<MappedTiff*>(handle);
    *base = const_cast<uchar*>(mapped->mapping->data());
    *size = toff_t(mapped->mapping->size());
    return 1;
}

}  // namespace

namespace {

bool tagDataWithinLimit(int fd, qint64 limit)
{
    struct stat info;
    if (::fstat(fd, &info) != 0 || info.st_size < 0)
        return false;
    // Without moving the descriptor's offset: libtiff starts reading where that is.
    const ReadAt readAt = [fd](quint64 offset, qint64 size) { return preadBytes(fd, offset, size); };
    return tagDataWithinLimit(readAt, quint64(info.st_size), limit);
}

// The file at `path` opened once for both the tag data check and libtiff: the bytes judged are those libtiff reads,
// whatever the path names by then.
TIFF* openCheckedTiff(const QString& path, qint64 maxTagData, qint64 maxSingleAllocation)
{
    const int fd = platform::openDescriptorForReading(path);
    if (fd < 0)
        return nullptr;
    // The options also serve as the verdict: they stay null when the tag data are over the limit
    // or the allocation fails, and both cases close the descriptor here.
    TIFFOpenOptions* options = tagDataWithinLimit(fd, maxTagData) ? TIFFOpenOptionsAlloc() : nullptr;
    if (!options) {
        ::close(fd);
        return nullptr;
    }
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, tmsize_t(maxSingleAllocation));
    TIFFOpenOptionsSetErrorHandlerExtR(options, silentTiffHandler, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options, silentTiffHandler, nullptr);
    // TIFFClose closes the descriptor; a failed open leaves it to us.
    TIFF* tiff = TIFFFdOpenExt(fd, platform::encodeFileName(path).constData(), "rm", options);
    // libtiff copies the options into the handle while opening, so they are freed whether or not
    // that worked.
    TIFFOpenOptionsFree(options);
    if (!tiff)
        ::close(fd);
    return tiff;
}

}  // namespace

// Judges the file and closes it again, so the answer holds only for the file the path named at
// that moment. openTiff with a tag data limit checks and opens through one descriptor.
bool tiffTagDataWithinLimit(const QString& path, qint64 limit)
{
    const int fd = platform::openDescriptorForReading(path);
    if (fd < 0)
        return false;
    const bool within = tagDataWithinLimit(fd, limit);
    ::close(fd);
    return within;
}

TiffHandle openTiffInMemory(const QByteArray& bytes)
{
    // The same walk as for files, finished before libtiff gets the bytes. The reader's reference
    // to `bytes` is used only during this call.
    if (!tagDataWithinLimit(memoryReader(bytes), quint64(bytes.size()), maxCumulatedAllocation))
        return nullptr;
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options)
        return nullptr;
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, tmsize_t(maxSingleAllocation));
    TIFFOpenOptionsSetErrorHandlerExtR(options, silentTiffHandler, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options, silentTiffHandler, nullptr);
    // No name: nothing can reopen it as a file. TIFFClose hands the memory to the close procedure; a failed open leaves it to us.
    auto* memory = new MemoryTiff { bytes, 0 };
    TIFF* tiff = TIFFClientOpenExt("", "rm", memory, readMemoryTiff, writeMemoryTiff, seekMemoryTiff,
                                   closeMemoryTiff, sizeOfMemoryTiff, mapMemoryTiff, unmapMemoryTiff, options);
    TIFFOpenOptionsFree(options);
    if (!tiff)
        delete memory;
    return TiffHandle(tiff);
}

TiffHandle openTiff(const QString& path)
{
    return openTiff(path, maxCumulatedAllocation);
}

namespace {

// 0 means no override. Atomic, so that a test can change it while other threads ask for the limit.
std::atomic<qint64> decodedBlockLimitOverride { 0 };

}  // namespace

qint64 decodedBlockLimit()
{
    if (const qint64 forced = decodedBlockLimitOverride.load(); forced > 0)
        return forced;
    // Measured on the first call that finds no override and then kept, so layouts do not change
    // with the memory free at the time. The limit is 1/128 of the available memory between 16 and
    // 64 MiB: 4 GiB free gives 32 MiB.
    static const qint64 limit = [] {
        const platform::MemoryStatus status = platform::readMemoryStatus();
        return std::clamp<qint64>(qint64(status.availablePhysical / 128), 16 * 1024 * 1024, 64 * 1024 * 1024);
    }();
    return limit;
}

void setDecodedBlockLimitForTesting(qint64 bytes)
{
    // A negative number is stored as 0 and so removes the override.
    decodedBlockLimitOverride.store(std::max<qint64>(bytes, 0));
}

namespace {

// The largest single allocation a handle reading the pixels of `layout` may make.
qint64 pixelReadingAllocation(const TiffLayout& layout)
{
    // Rows are decoded from a buffer of twice sixteen rows' compressed bytes.
    const bool rowByRow = !layout.tiled && !layout.rawStrips;
    // 33 rows cover those 32 and leave one row and 64 KiB over. Rows of 30,000 bytes give 33 x
    // 30,000 + 65,536 = 1,055,536 bytes.
    const qint64 readAhead = rowByRow ? 33 * layout.storedRowBytes() + 65536 : 0;
    // The general cap is only ever raised here; tiles and uncompressed strips keep it as it is.
    return std::max(maxSingleAllocation, readAhead);
}

}  // namespace

// Tells whether handles opened for this layout may hold a whole compressed strip in one
// allocation. It is false for tiles and uncompressed strips, for which readBlockLayout does not
// measure largestStripBytes.
bool readingHandlesHoldStrips(const TiffLayout& layout)
{
    // libtiff grows the buffer in steps rounded up to a kilobyte.
    return !layout.tiled && !layout.rawStrips
        && layout.largestStripBytes + 1024 <= quint64(pixelReadingAllocation(layout));
}

// The layout must come from the same file, since its row size sets the allocation cap. The tag
// data are checked again, because the path may name another file by now.
TiffHandle openTiffFor(const QString& path, const TiffLayout& layout)
{
    return TiffHandle(openCheckedTiff(path, maxCumulatedAllocation, pixelReadingAllocation(layout)));
}

TiffHandle openMappedTiffFor(const std::shared_ptr<const platform::GuardedFileMapping>& mapping, const QString& path,
                             const TiffLayout& layout)
{
    if (!mapping)
        return nullptr;
    // The tag data judged are the bytes libtiff will read: the mapped file's, not whatever the path names now.
    const QByteArray view = QByteArray::fromRawData(reinterpret_cast<const char*>(mapping->data()),
                                                    qsizetype(mapping->size()));
    // Damage is asked about after the walk, because the walk itself may touch pages the file has
    // lost; its verdict would then rest on bytes that are not the file's.
    if (!tagDataWithinLimit(memoryReader(view), quint64(view.size()), maxCumulatedAllocation) || mapping->damaged())
        return nullptr;
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options)
        return nullptr;
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, tmsize_t(pixelReadingAllocation(layout)));
    TIFFOpenOptionsSetErrorHandlerExtR(options, silentTiffHandler, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options, silentTiffHandler, nullptr);
    auto* mapped = new MappedTiff { mapping, 0 };
    // Mode "r" without "m": libtiff asks the map procedure for the file's bytes and decodes strips from there.
    TIFF* tiff = TIFFClientOpenExt(platform::encodeFileName(path).constData(), "r", mapped, readMappedTiff,
                                   writeMemoryTiff, seekMappedTiff, closeMappedTiff, sizeOfMappedTiff, mapMappedTiff,
                                   unmapMemoryTiff, options);
    TIFFOpenOptionsFree(options);
    if (!tiff) {
        // The close procedure does not run after a failed open, so the share of the mapping is
        // given up here.
        delete mapped;
        return nullptr;
    }
    TiffHandle handle(tiff);
    // Opening has read the directory, so the mapping is asked once more. Returning null destroys
    // the handle, which closes it and deletes its MappedTiff.
    if (mapping->damaged())
        return nullptr;
    return handle;
}

// Lets the caller choose the limit for the tag data; the cap on a single allocation stays the
// general one.
TiffHandle openTiff(const QString& path, qint64 maxTagData)
{
    return TiffHandle(openCheckedTiff(path, maxTagData, maxSingleAllocation));
}

// Opens in whatever mode is given and without the tag data check. The caller owns the result and
// must close it. A limit of 0 or less sets no cap, which leaves libtiff's default.
TIFF* openQuietTiff(const QString& path, const char* mode, qint64 maxSingleAllocation)
{
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options)
        return nullptr;
    if (maxSingleAllocation > 0)
        TIFFOpenOptionsSetMaxSingleMemAlloc(options, tmsize_t(maxSingleAllocation));
    TIFFOpenOptionsSetErrorHandlerExtR(options, silentTiffHandler, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options, silentTiffHandler, nullptr);
    TIFF* tiff = TIFFOpenExt(platform::encodeFileName(path).constData(), mode, options);
    TIFFOpenOptionsFree(options);
    return tiff;
}

bool tiffBlocksFitImage(TIFF* tiff)
{
    if (!tiff)
        return false;
    // libtiff cuts the strip height to the image height when it computes this size, so a strip
    // cannot be larger than the image; 0 means that the size could not be computed.
    if (!TIFFIsTiled(tiff))
        return TIFFStripSize64(tiff) > 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t tileWidth = 0;
    uint32_t tileLength = 0;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &tileWidth);
    TIFFGetField(tiff, TIFFTAG_TILELENGTH, &tileLength);
    const quint64 tileBytes = TIFFTileSize64(tiff);
    if (width == 0 || height == 0 || tileWidth == 0 || tileLength == 0 || tileBytes == 0)
        return false;
    // Tile sides are multiples of 16, so a tile may exceed a small image by the rounding: for a
    // side of 100 the bound is 112. Tiles within the decoded block limit pass whatever their
    // sides.
    const auto granule = [](quint64 side) { return (side + 15) / 16 * 16; };
    return tileBytes <= quint64(decodedBlockLimit()) || (tileWidth <= granule(width) && tileLength <= granule(height));
}

namespace {

// The strip or tile table of the current directory: false when it is missing.
bool readBlockTable(TIFF* tiff, quint64& count, uint64_t*& offsets, uint64_t*& byteCounts)
{
    // On success both pointers lead to libtiff's own tables of `count` entries. They must not be
    // freed, and they last only as long as the directory stays loaded.
    const bool tiled = TIFFIsTiled(tiff);
    count = tiled ? TIFFNumberOfTiles(tiff) : TIFFNumberOfStrips(tiff);
    offsets = nullptr;
    byteCounts = nullptr;
    return count != 0 && TIFFGetField(tiff, tiled ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS, &offsets)
        && TIFFGetField(tiff, tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, &byteCounts) && offsets
        && byteCounts;
}

}  // namespace

namespace {

// Sorts the byte ranges of the blocks and looks for one that starts before its predecessor ends.
// Ranges 8 to 108 and 100 to 200 overlap, while 8 to 108 and 108 to 200 only touch. A missing
// table counts as no overlap.
bool blockBytesOverlap(TIFF* tiff)
{
    quint64 count = 0;
    uint64_t* offsets = nullptr;
    uint64_t* byteCounts = nullptr;
    if (!readBlockTable(tiff, count, offsets, byteCounts))
        return false;
    std::vector<std::pair<quint64, quint64>> ranges;  // start, end
    ranges.reserve(size_t(count));
    for (quint64 i = 0; i < count; ++i) {
        // A block without bytes occupies nothing, so it cannot overlap, whatever its offset.
        if (byteCounts[i] == 0)
            continue;
        const quint64 end = offsets[i] + byteCounts[i];
        if (end < offsets[i])
            return true;  // wraps around: no file holds it
        ranges.emplace_back(offsets[i], end);
    }
    std::sort(ranges.begin(), ranges.end());
    // Comparing neighbours is enough: when a range reaches into any later one, it also reaches
    // into the next, which starts no later.
    for (size_t i = 1; i < ranges.size(); ++i) {
        if (ranges[i].first < ranges[i - 1].second)
            return true;
    }
    return false;
}

bool isUncompressed(TIFF* tiff)
{
    // A missing tag means no compression, which is also the default libtiff fills in.
    uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
    return compression == COMPRESSION_NONE;
}

}  // namespace

bool tiffBlocksOverlap(TIFF* tiff)
{
    // readLayout refuses an image for which this is true. Uncompressed blocks that share bytes are
    // reported by tiffRawBlocksShared instead, so at most one of the two is true for a directory.
    return !isUncompressed(tiff) && blockBytesOverlap(tiff);
}

bool tiffRawBlocksShared(TIFF* tiff)
{
    return isUncompressed(tiff) && blockBytesOverlap(tiff);
}

bool tiffBlocksPastEnd(TIFF* tiff, qint64 fileBytes)
{
    quint64 count = 0;
    uint64_t* offsets = nullptr;
    uint64_t* byteCounts = nullptr;
    if (!readBlockTable(tiff, count, offsets, byteCounts))
        return false;
    const quint64 size = quint64(std::max<qint64>(fileBytes, 0));
    for (quint64 i = 0; i < count; ++i) {
        // The first test keeps the subtraction from wrapping, and the subtraction avoids an
        // overflow in offset + count. In a file of 1,000 bytes a block at 900 may have 100 bytes
        // but not 101.
        if (offsets[i] > size || byteCounts[i] > size - offsets[i])
            return true;
    }
    return false;
}

// Codecs outside the list, JPEG among them, are refused even when libtiff could decode them.
bool isAllowedCompression(int compression)
{
    switch (compression) {
    case COMPRESSION_NONE:
    case COMPRESSION_LZW:
    case COMPRESSION_PACKBITS:
    case COMPRESSION_THUNDERSCAN:
    case COMPRESSION_NEXT:
    case COMPRESSION_CCITTRLE:
    case COMPRESSION_CCITTRLEW:
    case COMPRESSION_CCITTFAX3:
    case COMPRESSION_CCITTFAX4:
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE:
    case COMPRESSION_SGILOG:
    case COMPRESSION_SGILOG24:
        return true;
    default:
        return false;
    }
}

// Gives the layout a CMYK transform of its own in place of the one it shares with the layout it
// was copied from. After a failure the transform is null, so the layout must not be used for
// converting.
bool renewTransforms(TiffLayout* layout)
{
    if (layout->transform) {
        layout->transform = layout->transform->twin();
        if (!layout->transform)
            return false;
    }
    // The deep transform keeps no state between calls and is shared as it is.
    return true;
}

namespace {

// Checks the tags first and fills in the layout as it goes, so after a false result it may be
// partly filled. With pixelsOnly the colours are not judged and each of the eight orientations is
// accepted.
bool readLayout(TIFF* tiff, TiffLayout* layout, bool allowUnprofiledCmyk, bool pixelsOnly)
{
    const bool anyOrientation = pixelsOnly;
    if (!tiff || !layout)
        return false;
    uint32_t width = 0;
    uint32_t height = 0;
    uint16_t bitsPerSample = 0;
    uint16_t samplesPerPixel = 0;
    uint16_t planar = 0;
    uint16_t orientation = 0;
    uint16_t sampleFormat = 0;
    uint16_t compression = 0;
    uint16_t photometric = 0;
    // The variables start at 0, so a missing width or height fails the size check below, and a
    // missing photometric tag matches neither CMYK nor RGB.
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bitsPerSample);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samplesPerPixel);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_ORIENTATION, &orientation);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &sampleFormat);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
    TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric);

    // Separated images with fewer than four samples are not taken as CMYK and then fail the RGB
    // test below.
    const bool cmyk = photometric == PHOTOMETRIC_SEPARATED && samplesPerPixel >= 4;
    // Starts as the CMYK ink set, so that RGB images, for which the tag is not read, pass the
    // common test below.
    uint16_t inkSet = 1;
    if (cmyk) {
        TIFFGetFieldDefaulted(tiff, TIFFTAG_INKSET, &inkSet);
        if (samplesPerPixel > 4) {
            uint16_t extraCount = 0;
            uint16_t* extra = nullptr;
            // Each sample beyond the four inks must be declared, and as unspecified. With six
            // samples exactly two entries are expected; an alpha channel refuses the image.
            if (!TIFFGetField(tiff, TIFFTAG_EXTRASAMPLES, &extraCount, &extra) || !extra
                || extraCount != samplesPerPixel - 4)
                return false;
            for (int i = 0; i < extraCount; ++i) {
                if (extra[i] != EXTRASAMPLE_UNSPECIFIED)
                    return false;
            }
        }
    }
    // Counts colour channels only: a CMYK image with one extra sample has 4 channels but 5 samples
    // per pixel.
    layout->channels = cmyk ? 4 : 3;

    // The product is formed in 64 bits, and the side limit makes the later conversion to int
    // lossless.
    if (width == 0 || height < 1 || height > maxSide || width > maxSide || quint64(width) * height > maxPixels)
        return false;
    if (bitsPerSample != 8 && bitsPerSample != 16)
        return false;
    if (!cmyk && (samplesPerPixel != 3 || photometric != PHOTOMETRIC_RGB))
        return false;
    const bool orientationKnown = orientation >= ORIENTATION_TOPLEFT && orientation <= ORIENTATION_LEFTBOT;
    // Orientations other than top-left are accepted only for pixelsOnly, and the layout records
    // which one it is.
    if (inkSet != INKSET_CMYK || planar != PLANARCONFIG_CONTIG || sampleFormat != SAMPLEFORMAT_UINT
        || (orientation != ORIENTATION_TOPLEFT && !(anyOrientation && orientationKnown)))
        return false;
    layout->orientation = orientation;
    // An explicit list: the libtiff in use decides nothing about which codecs we trust.
    if (!isAllowedCompression(compression) || !TIFFIsCODECConfigured(compression))
        return false;

    if (tiffBlocksOverlap(tiff))
        return false;

    // These three must be set before readBlockLayout, which derives row and block sizes from them.
    layout->size = QSize(int(width), int(height));
    layout->samplesPerPixel = samplesPerPixel;
    layout->bitsPerSample = bitsPerSample;
    if (!readBlockLayout(tiff, layout, compression))
        return false;
    // Keeps the profile as raw bytes, without a size or model check and without making a
    // transform.
    if (pixelsOnly) {
        uint32_t length = 0;
        void* data = nullptr;
        if (TIFFGetField(tiff, TIFFTAG_ICCPROFILE, &length, &data) && data && length > 0)
            layout->iccProfile = QByteArray(static_cast<const char*>(data), qsizetype(length));
        layout->unprofiledCmyk = cmyk && layout->iccProfile.isEmpty();
    } else if (!readColorInformation(tiff, layout, cmyk, allowUnprofiledCmyk)) {
        return false;
    }
    // Resolution cannot fail the layout; absent or unusable values leave the numbers already
    // there.
    readTiffResolution(tiff, &layout->dotsPerMeterX, &layout->dotsPerMeterY);
    return true;
}

}  // namespace

bool readTiffLayout(TIFF* tiff, TiffLayout* layout, bool allowUnprofiledCmyk)
{
    // Accepts only top-left images whose colours can be converted; CMYK without a profile passes
    // if the caller allows it.
    return readLayout(tiff, layout, allowUnprofiledCmyk, false);
}

bool readTiffPixelLayout(TIFF* tiff, TiffLayout* layout)
{
    // The first true has no effect here, since with pixelsOnly the colour check that would use it
    // is not run.
    return readLayout(tiff, layout, true, true);
}

}  // namespace zoravi::tiff_detail
