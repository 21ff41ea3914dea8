/*
 * Turns the merged picture of a Photoshop document into a small RGBA image, decoding just the rows
 * it samples. readPsdComposite walks the file front to back: readLayout takes the header,
 * readResources the profile and the merged-data flag, and the layer section is skipped. That
 * leaves the device at the compression word, where CompositeDecoder starts. The decoder works out
 * the offsets of the sampled rows, then seeks to them, sums their samples per output pixel and
 * converts the averages. These steps share the device position, so their order matters.
 */
#include "imaging/psd_composite_reader.h"

#include <QIODevice>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include <lcms2.h>

namespace zoravi {
namespace {

// At most 4 by 4 source samples go into an output pixel, which limits the row reads and keeps the
// 32-bit sums small: 16 * 65535 = 1,048,560.
constexpr int maxSamplesPerAxis = 4;
constexpr qint64 maxPsdSide = 30'000;
constexpr qint64 maxPsbSide = 300'000;
constexpr quint32 maxCompositeResourceSection = 268'435'456;
constexpr qsizetype maxPsdProfileBytes = 4 * 1024 * 1024;
constexpr qint64 tableBlockEntries = 16384;
constexpr int modeGrey = 1;
constexpr int modeRgb = 3;
constexpr int modeCmyk = 4;

quint64 bigEndianValue(const uchar* bytes, int count)
{
    quint64 value = 0;
    for (int i = 0; i < count; ++i)
        value = value << 8 | bytes[i];
    return value;
}

bool readExact(QIODevice* device, void* out, qint64 count)
{
    return count >= 0 && device->read(static_cast<char*>(out), count) == count;
}

bool readNumber(QIODevice* device, int bytes, quint64* value)
{
    uchar buffer[8];
    if (!readExact(device, buffer, bytes))
        return false;
    *value = bigEndianValue(buffer, bytes);
    return true;
}

// The count is compared unsigned with the bytes left before it is cast, so a huge 64-bit length
// cannot turn into a negative seek.
bool skip(QIODevice* device, quint64 count)
{
    if (count > quint64(device->size() - device->pos()))
        return false;
    return device->seek(device->pos() + qint64(count));
}

// One row of PackBits; false unless the runs fill the row exactly from the data given.
bool unpackBits(const uchar* in, qsizetype inSize, uchar* out, qsizetype outSize)
{
    qsizetype i = 0;
    qsizetype o = 0;
    while (o < outSize) {
        if (i >= inSize)
            return false;
        // The control byte is signed: 2 copies the next 3 bytes, 254 reads as -2 and repeats the
        // next byte 3 times, and 128 reads as -128 and does nothing.
        const int n = int(qint8(in[i++]));
        if (n >= 0) {
            const qsizetype count = n + 1;
            if (count > inSize - i || count > outSize - o)
                return false;
            std::memcpy(out + o, in + i, size_t(count));
            i += count;
            o += count;
        } else if (n != -128) {
            const qsizetype count = 1 - n;
            if (i >= inSize || count > outSize - o)
                return false;
            std::memset(out + o, in[i++], size_t(count));
            o += count;
        }
    }
    return true;
}

// Source positions sampled for each output position: samples per output spread evenly over its span.
std::vector<qint64> samplePositions(qint64 source, int target, int samples)
{
    std::vector<qint64> positions;
    positions.reserve(size_t(target) * size_t(samples));
    const double step = double(source) / target;
    for (int o = 0; o < target; ++o) {
        for (int k = 0; k < samples; ++k) {
            // Samples sit at the middle of equal parts of the output pixel's span. With source 10,
            // target 4 and 3 samples the step is 2.5: output 0 takes 0, 1, 2 and output 3 takes 7,
            // 8, 9. The clamp guards against rounding at the far edge.
            const auto at = qint64(std::floor((o + (k + 0.5) / samples) * step));
            positions.push_back(std::clamp<qint64>(at, 0, source - 1));
        }
    }
    return positions;
}

// The reduction factor rounded up, held between 1 and 4. From 6000 to 2560 it is 8559 / 2560 = 3
// samples; 30,000 to 2560 would give 12 and is cut to 4; an unreduced side gets 1.
int samplesFor(qint64 source, int target)
{
    return int(std::clamp<qint64>((source + target - 1) / target, 1, maxSamplesPerAxis));
}

struct TransformDeleter {
    void operator()(void* transform) const { cmsDeleteTransform(static_cast<cmsHTRANSFORM>(transform)); }
};
using TransformPointer = std::unique_ptr<void, TransformDeleter>;

void silentLcmsLog(cmsContext, cmsUInt32Number, const char*) {}

// Ink (16-bit CMYK) to 8-bit RGB through the document's profile, perceptual as ImageMagick's -profile does.
TransformPointer cmykTransform(const QByteArray& profileBytes)
{
    cmsSetLogErrorHandler(silentLcmsLog);
    cmsHPROFILE profile = cmsOpenProfileFromMem(profileBytes.constData(), cmsUInt32Number(profileBytes.size()));
    if (!profile)
        return nullptr;
    TransformPointer transform;
    // The ink buffer has four channels, so a profile for another colour space leaves the transform
    // null, and decode then gives up instead of showing wrong colours.
    if (cmsGetColorSpace(profile) == cmsSigCmykData) {
        if (cmsHPROFILE srgb = cmsCreate_sRGBProfile()) {
            transform.reset(cmsCreateTransform(profile, TYPE_CMYK_16, srgb, TYPE_RGB_8, INTENT_PERCEPTUAL, 0));
            // lcms keeps what it needs inside the transform, so both profiles can be closed once
            // it exists.
            cmsCloseProfile(srgb);
        }
    }
    cmsCloseProfile(profile);
    return transform;
}

struct Layout {
    int version = 1;
    int channels = 0;
    int depth = 0;
    int mode = 0;
    qint64 width = 0;
    qint64 height = 0;
    QByteArray profile;
    bool mergedData = true;
};

// The header and the resources the composite needs; false for anything this reader does not handle.
bool readLayout(QIODevice* device, Layout* layout)
{
    // The header is big-endian, with height before width. Sizes, depth and mode are stored
    // unchecked; readPsdComposite tests them. Afterwards the device stands at the colour mode
    // section, where readResources begins.
    uchar head[26];
    if (!device->seek(0) || !readExact(device, head, 26) || std::memcmp(head, "8BPS", 4) != 0)
        return false;
    layout->version = int(bigEndianValue(head + 4, 2));
    layout->channels = int(bigEndianValue(head + 12, 2));
    layout->height = qint64(bigEndianValue(head + 14, 4));
    layout->width = qint64(bigEndianValue(head + 18, 4));
    layout->depth = int(bigEndianValue(head + 22, 2));
    layout->mode = int(bigEndianValue(head + 24, 2));
    return layout->version == 1 || layout->version == 2;
}

// Must follow readLayout directly. Two length-prefixed sections come next: colour mode data, which
// is skipped, and the image resources, searched for a profile and the version info. On success the
// device stands at the layer section.
bool readResources(QIODevice* device, Layout* layout)
{
    quint64 length = 0;
    if (!readNumber(device, 4, &length) || !skip(device, length) || !readNumber(device, 4, &length)
        || length > maxCompositeResourceSection || length > quint64(device->size() - device->pos()))
        return false;
    const qint64 sectionEnd = device->pos() + qint64(length);
    // 12 bytes is the smallest block: signature 4, id 2, empty padded name 2, size 4. A shorter
    // tail is ignored.
    while (sectionEnd - device->pos() >= 12) {
        uchar head[7];
        if (!readExact(device, head, 7) || std::memcmp(head, "8BIM", 4) != 0)
            return false;
        const auto id = quint16(bigEndianValue(head + 4, 2));
        const int nameLength = head[6];
        quint64 size = 0;
        // The name and its length byte together take an even number of bytes: an empty name is
        // followed by 1 pad byte, a 3-letter name by none, a 4-letter name by 1.
        if (!skip(device, quint64(nameLength + ((nameLength + 1) & 1))) || !readNumber(device, 4, &size)
            || size > quint64(sectionEnd - device->pos()))
            return false;
        if (id == 1039 && size > 0) {
            if (qsizetype(size) > maxPsdProfileBytes)
                return false;
            layout->profile = device->read(qint64(size));
            if (layout->profile.size() != qsizetype(size))
                return false;
            size = 0;
        } else if (id == 1057 && size >= 5) {
            // Version info: a document saved without "maximize compatibility" has a blank merged image.
            uchar info[5];
            if (!readExact(device, info, 5))
                return false;
            layout->mergedData = info[4] != 0;
            size -= 5;
        }
        if (!skip(device, size + (size & 1)) || device->pos() > sectionEnd)
            return false;
    }
    return device->seek(sectionEnd);
}

// Decodes one composite; decode() needs the device at the compression word and moves it. layout is
// kept by reference and must outlive the decoder. The initialisers build on one another (samplesX
// feeds columns), so the member declarations below must keep their order.
class CompositeDecoder {
public:
    CompositeDecoder(QIODevice* device, const Layout& layout, const QSize& target)
        : device(device)
        , layout(layout)
        , target(target)
        , colours(layout.mode == modeGrey ? 1 : layout.mode == modeRgb ? 3 : 4)
        , sampleBytes(layout.depth / 8)
        , rowBytes(layout.width * sampleBytes)
        , samplesX(samplesFor(layout.width, target.width()))
        , samplesY(samplesFor(layout.height, target.height()))
        , columns(samplePositions(layout.width, target.width(), samplesX))
        , rows(samplePositions(layout.height, target.height(), samplesY))
    {
    }

    QImage decode()
    {
        quint64 compression = 0;
        if (!readNumber(device, 2, &compression) || compression > 1)
            return {};
        packedRows = compression == 1;
        if (compression == 1 ? !locatePackedRows() : !locateRawRows())
            return {};
        TransformPointer transform;
        if (layout.mode == modeCmyk && !layout.profile.isEmpty() && !(transform = cmykTransform(layout.profile)))
            return {};

        QImage image(target, QImage::Format_RGBA8888);
        if (image.isNull())
            return {};
        const int width = target.width();
        std::vector<quint32> sums(size_t(colours) * size_t(width));
        std::vector<uchar> packed(static_cast<size_t>(maxPackedRow()));
        std::vector<uchar> row(static_cast<size_t>(rowBytes));
        std::vector<quint16> ink(size_t(width) * 4);
        std::vector<uchar> rgb(size_t(width) * 3);
        const quint32 count = quint32(samplesX * samplesY);
        for (int y = 0; y < target.height(); ++y) {
            std::fill(sums.begin(), sums.end(), 0);
            for (int k = 0; k < samplesY; ++k) {
                const qint64 sourceRow = rows[size_t(y) * size_t(samplesY) + size_t(k)];
                for (int c = 0; c < colours; ++c) {
                    if (!readRow(c, sourceRow, packed.data(), row.data()))
                        return {};
                    accumulate(row.data(), sums.data() + size_t(c) * size_t(width));
                }
            }
            uchar* out = image.scanLine(y);
            const auto average = [&](int c, int x) {
                return quint16((sums[size_t(c) * size_t(width) + size_t(x)] + count / 2) / count);
            };
            // Undoes the scaling by 257 in accumulate, with rounding: 65535 gives 65663 / 257 =
            // 255, and 32896 gives 128.
            const auto eight = [](quint32 sample) { return uchar((sample + 128) / 257); };
            if (transform) {
                // Photoshop stores CMYK as 65535 minus the ink.
                for (int x = 0; x < width; ++x)
                    for (int c = 0; c < 4; ++c)
                        ink[size_t(x) * 4 + size_t(c)] = quint16(65535 - average(c, x));
                cmsDoTransform(static_cast<cmsHTRANSFORM>(transform.get()), ink.data(), rgb.data(),
                               cmsUInt32Number(width));
                for (int x = 0; x < width; ++x) {
                    std::memcpy(out + 4 * x, rgb.data() + 3 * x, 3);
                    out[4 * x + 3] = 255;
                }
                continue;
            }
            for (int x = 0; x < width; ++x) {
                uchar* pixel = out + 4 * x;
                if (layout.mode == modeGrey) {
                    pixel[0] = pixel[1] = pixel[2] = eight(average(0, x));
                } else if (layout.mode == modeRgb) {
                    for (int c = 0; c < 3; ++c)
                        pixel[c] = eight(average(c, x));
                } else {
                    // Without a profile: each channel is (1 - ink) (1 - black), as ImageMagick converts.
                    const quint64 black = average(3, x);
                    // Stored samples are already 65535 minus the ink, so multiplying them gives
                    // the formula directly. With 32768 in both, the product is 16384 and the pixel
                    // 64; adding 32767 rounds.
                    for (int c = 0; c < 3; ++c)
                        pixel[c] = eight(quint32((quint64(average(c, x)) * black + 32767) / 65535));
                }
                pixel[3] = 255;
            }
        }
        return image;
    }

private:
    // PackBits at its worst (one-byte literals) doubles a row.
    qint64 maxPackedRow() const { return 2 * rowBytes + 2; }

    // Position in the file of (channel, row) for every sampled row.
    qsizetype slotOf(int channel, qint64 row) const
    {
        // The result is an index into rowOffsets and rowSizes, not a file position. row must be
        // one of neededRows, or the slot found belongs to another row.
        const auto at = std::lower_bound(neededRows.begin(), neededRows.end(), row);
        return qsizetype(channel) * qsizetype(neededRows.size()) + (at - neededRows.begin());
    }

    void collectNeededRows()
    {
        // Neighbouring output rows can share a source row: source 3, target 2 and 2 samples give
        // 0, 1, 1, 2. Sorting and removing repeats yields one slot per row and lets slotOf use a
        // binary search.
        neededRows = rows;
        std::sort(neededRows.begin(), neededRows.end());
        neededRows.erase(std::unique(neededRows.begin(), neededRows.end()), neededRows.end());
    }

    bool locateRawRows()
    {
        collectNeededRows();
        const qint64 start = device->pos();
        if (layout.height * colours > (device->size() - start) / rowBytes)
            return false;
        rowOffsets.clear();
        rowSizes.clear();
        for (int c = 0; c < colours; ++c) {
            for (qint64 row : neededRows) {
                // Planes follow one another: with height 100 and 200-byte rows, channel 1 row 5
                // starts (100 + 5) * 200 = 21,000 bytes after start.
                rowOffsets.push_back(start + (c * layout.height + row) * rowBytes);
                rowSizes.push_back(rowBytes);
            }
        }
        return true;
    }

    // Walks the row-length table in blocks, keeping the offsets of the sampled rows only.
    bool locatePackedRows()
    {
        collectNeededRows();
        const int entryBytes = layout.version == 2 ? 4 : 2;
        const qint64 entries = qint64(layout.channels) * layout.height;
        const qint64 tableStart = device->pos();
        if (entries > (device->size() - tableStart) / entryBytes)
            return false;
        // Packed rows have no fixed length, so a row's offset is the end of the table plus the
        // sizes of the rows before it, sampled or not.
        qint64 offset = tableStart + entries * entryBytes;
        rowOffsets.assign(size_t(colours) * neededRows.size(), -1);
        rowSizes.assign(rowOffsets.size(), 0);
        const qint64 usedEntries = qint64(colours) * layout.height;
        std::vector<uchar> block(size_t(tableBlockEntries * entryBytes));
        auto needed = neededRows.begin();
        for (qint64 first = 0; first < usedEntries; first += tableBlockEntries) {
            const qint64 count = std::min(tableBlockEntries, usedEntries - first);
            if (!readExact(device, block.data(), count * entryBytes))
                return false;
            for (qint64 i = 0; i < count; ++i) {
                const qint64 entry = first + i;
                const qint64 row = entry % layout.height;
                // A new channel begins, so the search through the sorted rows restarts. This works
                // because the table lists the rows of a channel in ascending order.
                if (row == 0)
                    needed = neededRows.begin();
                const qint64 size = qint64(bigEndianValue(block.data() + i * entryBytes, entryBytes));
                if (needed != neededRows.end() && *needed == row) {
                    // The packed buffer in decode holds maxPackedRow() bytes, so a longer row is
                    // refused here, before readRow could overrun it.
                    if (size > maxPackedRow())
                        return false;
                    // Same numbering as slotOf: with height 100, entry 250 is channel 2, row 50.
                    const size_t slot = size_t(entry / layout.height) * neededRows.size() + size_t(needed - neededRows.begin());
                    rowOffsets[slot] = offset;
                    rowSizes[slot] = size;
                    ++needed;
                }
                offset += size;
            }
        }
        return true;
    }

    // Raw rows go straight to out, where size equals rowBytes. Packed rows pass through the
    // scratch buffer. A short read, or a run that does not fit, makes decode return a null image.
    bool readRow(int channel, qint64 row, uchar* packed, uchar* out)
    {
        const qsizetype slot = slotOf(channel, row);
        const qint64 offset = rowOffsets[size_t(slot)];
        const qint64 size = rowSizes[size_t(slot)];
        if (offset < 0 || !device->seek(offset))
            return false;
        if (!packedRows)
            return readExact(device, out, size);
        return readExact(device, packed, size) && unpackBits(packed, size, out, rowBytes);
    }

    void accumulate(const uchar* row, quint32* sums) const
    {
        const int width = target.width();
        const qint64* column = columns.data();
        // column runs on through the flat list, samplesX entries per output pixel. sums is added
        // to, not set, because decode may call this for several source rows.
        for (int x = 0; x < width; ++x) {
            quint32 sum = 0;
            for (int k = 0; k < samplesX; ++k, ++column) {
                if (sampleBytes == 2) {
                    const uchar* sample = row + 2 * *column;
                    sum += quint32(sample[0] << 8 | sample[1]);
                } else {
                    // 257 stretches 8 bits to the full 16-bit range, 255 * 257 = 65535, so both
                    // depths share the later arithmetic.
                    sum += quint32(row[*column]) * 257;
                }
            }
            sums[x] += sum;
        }
    }

    QIODevice* device;
    const Layout& layout;
    const QSize target;
    const int colours;
    const int sampleBytes;
    const qint64 rowBytes;
    const int samplesX;
    const int samplesY;
    const std::vector<qint64> columns;
    const std::vector<qint64> rows;
    std::vector<qint64> neededRows;
    std::vector<qint64> rowOffsets;
    std::vector<qint64> rowSizes;
    bool packedRows = false;
};

}  // namespace

// One scale serves both sides: 6000 x 4000 into 2560 x 2560 gives 0.4267 and so 2560 x 1707. Small
// pictures are not enlarged. The lower limit matters for thin ones: 30,000 x 5 would round to a
// height of 0.
QSize psdTargetSize(const QSize& source, const QSize& bound)
{
    const double scale = std::min(double(bound.width()) / source.width(), double(bound.height()) / source.height());
    if (scale >= 1)
        return source;
    return QSize(int(std::max(1L, std::lround(source.width() * scale))),
                 int(std::max(1L, std::lround(source.height() * scale))));
}

PsdReducedComposite readPsdComposite(QIODevice* device, const QSize& bound)
{
    PsdReducedComposite result;
    Layout layout;
    if (!device || !device->isOpen() || !readLayout(device, &layout))
        return result;
    const qint64 maxSide = layout.version == 2 ? maxPsbSide : maxPsdSide;
    if (layout.width < 1 || layout.height < 1 || layout.width > maxSide || layout.height > maxSide)
        return result;
    result.sourceSize = QSize(int(layout.width), int(layout.height));
    const int colourChannels = layout.mode == modeGrey ? 1 : layout.mode == modeRgb ? 3 : layout.mode == modeCmyk ? 4 : 0;
    // Extra channels would be alpha or spot colours, which ImageMagick interprets; those files stay with it.
    if (colourChannels == 0 || layout.channels != colourChannels || (layout.depth != 8 && layout.depth != 16)
        || layout.width * layout.height > psdReaderMaxPixels || bound.width() < 1 || bound.height() < 1)
        return result;
    // These reads follow the file order; each leaves the device where the next begins, ending at
    // the compression word that decode reads. A blank merged image is refused like an unsupported
    // layout.
    if (!readResources(device, &layout) || !layout.mergedData)
        return result;
    quint64 layersLength = 0;
    if (!readNumber(device, layout.version == 2 ? 8 : 4, &layersLength) || !skip(device, layersLength))
        return result;
    CompositeDecoder decoder(device, layout, psdTargetSize(result.sourceSize, bound));
    result.image = decoder.decode();
    return result;
}

}  // namespace zoravi
