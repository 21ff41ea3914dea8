/*
 * Makes TIFF files for tests and inspects or edits finished ones. writeTiff goes through libtiff:
 * for each page writeDirectory sets the tags, then asks the row filler for pixels and writes them
 * as tiles, strips or scanlines. writeSparseTiff and moveTiffDirectoryToFront lay out the
 * directory themselves with IfdBuilder, and build it twice because the block offsets inside it
 * depend on its own size. Functions that return a QString give an error text, empty on success.
 */
#include "support/tiff_writer.h"

#include <QFile>

#include <tiffio.h>

#include <algorithm>
#include <map>
#include <vector>

namespace zoravi::test {

// The sum wraps at 256, so a test can work out the expected byte from its position: page 1, row 2,
// byte 3 gives 39 + 14 + 31 = 84.
void fillTestPattern(int page, int y, uint8_t* row, qsizetype size)
{
    for (qsizetype i = 0; i < size; ++i)
        row[i] = uint8_t(i * 13 + y * 7 + page * 31);
}

namespace {

// Zero or empty optional fields leave their tag out of the file, so a reader meets a missing tag
// and not one with the value 0.
void setTags(TIFF* tiff, const TiffFixture& f, int page)
{
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, uint32_t(f.width));
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, uint32_t(f.height));
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, uint16_t(f.bitsPerSample));
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, uint16_t(f.samplesPerPixel));
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, uint16_t(f.planarConfig));
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, uint16_t(f.photometric));
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, uint16_t(f.compression));
    // PREDICTOR is a field registered by the codec, so COMPRESSION has to be set before it.
    if (f.predictor)
        TIFFSetField(tiff, TIFFTAG_PREDICTOR, uint16_t(f.predictor));
    if (f.fillOrder)
        TIFFSetField(tiff, TIFFTAG_FILLORDER, uint16_t(f.fillOrder));
    if (f.sampleFormat)
        TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, uint16_t(f.sampleFormat));
    if (f.orientation)
        TIFFSetField(tiff, TIFFTAG_ORIENTATION, uint16_t(f.orientation));
    if (f.inkSet)
        TIFFSetField(tiff, TIFFTAG_INKSET, uint16_t(f.inkSet));
    if (f.resolutionUnit)
        TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, uint16_t(f.resolutionUnit));
    if (f.xResolution)
        TIFFSetField(tiff, TIFFTAG_XRESOLUTION, float(f.xResolution));
    if (f.yResolution)
        TIFFSetField(tiff, TIFFTAG_YRESOLUTION, float(f.yResolution));
    if (!f.iccProfile.isEmpty())
        TIFFSetField(tiff, TIFFTAG_ICCPROFILE, uint32_t(f.iccProfile.size()), f.iccProfile.constData());
    if (!f.photoshopResources.isEmpty())
        TIFFSetField(tiff, TIFFTAG_PHOTOSHOP, uint32_t(f.photoshopResources.size()),
                     f.photoshopResources.constData());
    // libtiff checks the count against SAMPLESPERPIXEL, which is why that tag is set earlier.
    if (!f.extraSamples.isEmpty())
        TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, uint16_t(f.extraSamples.size()), f.extraSamples.constData());
    if (f.pages > 1) {
        TIFFSetField(tiff, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
        TIFFSetField(tiff, TIFFTAG_PAGENUMBER, uint16_t(page), uint16_t(f.pages));
    }
}

// Reads back the encoded bytes of block 0, which libtiff has already written to the file.
QByteArray encodedFirstBlock(TIFF* tiff, const QString& path)
{
    uint64_t* offsets = nullptr;
    uint64_t* counts = nullptr;
    const ttag_t offsetTag = TIFFIsTiled(tiff) ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS;
    const ttag_t countTag = TIFFIsTiled(tiff) ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS;
    // The arrays belong to libtiff and must not be freed here. The bytes are then read through a
    // separate QFile, which leaves the file position of libtiff's handle alone.
    if (!TIFFGetField(tiff, offsetTag, &offsets) || !TIFFGetField(tiff, countTag, &counts) || !offsets || !counts)
        return {};
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || !file.seek(qint64(offsets[0])))
        return {};
    return file.read(qint64(counts[0]));
}

// Writes one page. With repeatFirstBlock just the first tile or strip is encoded, and its encoded
// bytes are stored again for the others, so a large page costs little to make.
QString writeDirectory(TIFF* tiff, const QString& path, const TiffFixture& f, int page, const TiffRowFiller& fill)
{
    setTags(tiff, f, page);

    const int planes = f.planarConfig == PLANARCONFIG_SEPARATE ? f.samplesPerPixel : 1;
    const int samplesPerRow = f.planarConfig == PLANARCONFIG_SEPARATE ? 1 : f.samplesPerPixel;
    // Rows are padded to whole bytes: 10 pixels of three 1-bit samples take (30 + 7) / 8 = 4 bytes
    // together, or (10 + 7) / 8 = 2 bytes in each separate plane.
    const qsizetype rowBytes = (qsizetype(f.width) * samplesPerRow * f.bitsPerSample + 7) / 8;
    auto fillRow = [&](int plane, int y, uint8_t* row) {
        // With several planes the filler gets page and plane in one number: page 2, plane 1
        // arrives as 2001. A single plane gets the plain page number.
        fill(planes > 1 ? page * 1000 + plane : page, y, row, rowBytes);
    };

    // The tile tags have to be set before TIFFTileSize64 below, which computes the buffer size
    // from them.
    if (f.tileSize.isValid()) {
        TIFFSetField(tiff, TIFFTAG_TILEWIDTH, uint32_t(f.tileSize.width()));
        TIFFSetField(tiff, TIFFTAG_TILELENGTH, uint32_t(f.tileSize.height()));
        const qsizetype bytesPerPixel = qsizetype(samplesPerRow) * f.bitsPerSample / 8;
        // Tiles are cut out of a row at byte positions. The division gives 0 for pixels smaller
        // than a byte, such as 1-bit grey, and those are refused.
        if (bytesPerPixel == 0)
            return QStringLiteral("tiled fixtures need whole bytes per pixel");
        // band holds the full-width rows of one line of tiles, so the filler runs once per row and
        // not once per tile.
        std::vector<uint8_t> band(size_t(rowBytes) * f.tileSize.height());
        std::vector<uint8_t> tile(size_t(TIFFTileSize64(tiff)));
        QByteArray firstEncoded;
        for (int plane = 0; plane < planes; ++plane) {
            for (int top = 0; top < f.height; top += f.tileSize.height()) {
                const int rows = std::min(f.tileSize.height(), f.height - top);
                // When blocks repeat, later bands are not needed, because their tiles are copies
                // of the first one.
                if (!f.repeatFirstBlock || firstEncoded.isEmpty()) {
                    // Clearing matters for a short last band: height 100 with 64-row tiles leaves
                    // 36 rows, and the bytes after them must not keep rows of the band above.
                    std::fill(band.begin(), band.end(), 0);
                    for (int r = 0; r < rows; ++r)
                        fillRow(plane, top + r, band.data() + r * rowBytes);
                }
                for (int left = 0; left < f.width; left += f.tileSize.width()) {
                    const uint32_t index = TIFFComputeTile(tiff, uint32_t(left), uint32_t(top), 0, uint16_t(plane));
                    // Raw writes bypass the codec. firstEncoded lives for one call of this
                    // function, so each page repeats its own first tile, across all planes.
                    if (f.repeatFirstBlock && !firstEncoded.isEmpty()) {
                        if (TIFFWriteRawTile(tiff, index, firstEncoded.data(), firstEncoded.size()) < 0)
                            return QStringLiteral("TIFFWriteRawTile failed");
                        continue;
                    }
                    std::fill(tile.begin(), tile.end(), 0);
                    // Tiles at the right edge are still written at full size: width 100 with
                    // 64-pixel tiles copies 36 columns at left = 64 and leaves the rest zero.
                    const int columns = std::min(f.tileSize.width(), f.width - left);
                    for (int r = 0; r < rows; ++r)
                        std::copy_n(band.data() + r * rowBytes + left * bytesPerPixel, columns * bytesPerPixel,
                                    tile.data() + r * f.tileSize.width() * bytesPerPixel);
                    if (TIFFWriteEncodedTile(tiff, index, tile.data(), tmsize_t(tile.size())) < 0)
                        return QStringLiteral("TIFFWriteEncodedTile failed");
                    if (f.repeatFirstBlock) {
                        firstEncoded = encodedFirstBlock(tiff, path);
                        if (firstEncoded.isEmpty())
                            return QStringLiteral("cannot read back the first tile");
                    }
                }
            }
        }
    } else {
        // The default strip size depends on the tags already set, so this has to follow setTags.
        const uint32_t rowsPerStrip = f.rowsPerStrip > 0 ? uint32_t(f.rowsPerStrip) : TIFFDefaultStripSize(tiff, 0);
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
        if (f.repeatFirstBlock) {
            // A strip can be declared taller than the image; with 64 rows per strip and height 10,
            // just 10 rows are encoded.
            const int rows = int(std::min<uint32_t>(rowsPerStrip, uint32_t(f.height)));
            std::vector<uint8_t> strip(size_t(rowBytes) * rows);
            for (int r = 0; r < rows; ++r)
                fillRow(0, r, strip.data() + r * rowBytes);
            if (TIFFWriteEncodedStrip(tiff, 0, strip.data(), tmsize_t(strip.size())) < 0)
                return QStringLiteral("TIFFWriteEncodedStrip failed");
            const QByteArray encoded = encodedFirstBlock(tiff, path);
            if (encoded.isEmpty())
                return QStringLiteral("cannot read back the first strip");
            // For separate planes this count covers the strips of all planes, so they all repeat
            // the rows of plane 0.
            const uint32_t strips = TIFFNumberOfStrips(tiff);
            for (uint32_t s = 1; s < strips; ++s) {
                // The last strip may be shorter; its encoding of a full strip still decodes its own rows.
                QByteArray copy = encoded;
                // The non-const data() detaches copy from encoded, so each strip starts from the
                // same bytes whatever libtiff does to the buffer it is given.
                if (TIFFWriteRawStrip(tiff, s, copy.data(), copy.size()) < 0)
                    return QStringLiteral("TIFFWriteRawStrip failed");
            }
        } else {
            std::vector<uint8_t> row(size_t(std::max<qsizetype>(rowBytes, 1)));
            // Compressed strips accept scanlines only in sequence, so y rises by one within a
            // plane and the planes follow one another.
            for (int plane = 0; plane < planes; ++plane) {
                for (int y = 0; y < f.height; ++y) {
                    fillRow(plane, y, row.data());
                    if (TIFFWriteScanline(tiff, row.data(), uint32_t(y), uint16_t(plane)) < 0)
                        return QStringLiteral("TIFFWriteScanline failed");
                }
            }
        }
    }
    // This ends the page and starts an empty directory in the handle, which is why setTags runs
    // again for every page.
    if (!TIFFWriteDirectory(tiff))
        return QStringLiteral("TIFFWriteDirectory failed");
    return {};
}

// A minimal little-endian TIFF/BigTIFF directory writer for the sparse fixtures.
class IfdBuilder {
public:
    explicit IfdBuilder(bool big) : m_big(big) {}

    // The map sorts by tag, which gives the ascending order TIFF requires, and adding a tag twice
    // keeps the later entry. data must already be little-endian and hold count values of the type.
    void add(uint16_t tag, uint16_t type, uint64_t count, QByteArray data) { m_entries[tag] = { type, count, data }; }
    void addShorts(uint16_t tag, const std::vector<uint16_t>& values)
    {
        QByteArray data;
        for (uint16_t v : values)
            data.append(char(v & 0xff)).append(char(v >> 8));
        add(tag, 3, values.size(), data);
    }
    void addLong(uint16_t tag, uint32_t value) { add(tag, 4, 1, le(value, 4)); }
    // Offsets and byte counts are 64-bit LONG8 values (type 16) in BigTIFF and 32-bit LONG values
    // (type 4) in classic TIFF.
    void addOffsets(uint16_t tag, const std::vector<uint64_t>& values)
    {
        QByteArray data;
        for (uint64_t v : values)
            data.append(le(v, m_big ? 8 : 4));
        add(tag, m_big ? 16 : 4, values.size(), data);
    }
    void addRational(uint16_t tag, double value)
    {
        // The fixed denominator keeps three decimals: 72.5 is stored as 72500 / 1000.
        add(tag, 5, 1, le(uint32_t(value * 1000 + 0.5), 4) + le(1000, 4));
    }

    // Header + directory + out-of-line values; pixel data starts at the returned size rounded up.
    QByteArray build() const
    {
        const int headerSize = m_big ? 16 : 8;
        const int entrySize = m_big ? 20 : 12;
        const int inlineSize = m_big ? 8 : 4;
        // Entry count, entries and the offset of the next directory: 12 classic entries take 2 +
        // 144 + 4 = 150 bytes, so out-of-line values start at 8 + 150 = 158.
        const qsizetype ifdSize = (m_big ? 8 : 2) + qsizetype(m_entries.size()) * entrySize + (m_big ? 8 : 4);
        QByteArray out = m_big ? QByteArray("II\x2b\x00\x08\x00\x00\x00", 8) + le(headerSize, 8)
                               : QByteArray("II\x2a\x00", 4) + le(headerSize, 4);
        QByteArray extra;
        qint64 extraOffset = headerSize + ifdSize;
        out.append(le(m_entries.size(), m_big ? 8 : 2));
        for (const auto& [tag, entry] : m_entries) {
            out.append(le(tag, 2)).append(le(entry.type, 2)).append(le(entry.count, m_big ? 8 : 4));
            // A value that fits the field sits in it directly, starting at its first byte: the
            // SHORT 8 becomes 08 00 00 00. A longer one goes to extra, and the field holds its
            // file offset.
            if (entry.data.size() <= inlineSize) {
                out.append(entry.data).append(QByteArray(inlineSize - entry.data.size(), '\0'));
            } else {
                out.append(le(uint64_t(extraOffset + extra.size()), inlineSize));
                extra.append(entry.data);
                // TIFF wants values at even offsets, so an odd-sized one gets a padding byte that
                // its count does not include.
                if (extra.size() % 2)
                    extra.append('\0');
            }
        }
        // A next-directory offset of zero marks this directory as the last.
        out.append(QByteArray(m_big ? 8 : 4, '\0'));
        return out + extra;
    }

    static QByteArray le(uint64_t value, int bytes)
    {
        QByteArray data;
        for (int i = 0; i < bytes; ++i)
            data.append(char((value >> (8 * i)) & 0xff));
        return data;
    }

private:
    struct Entry {
        uint16_t type;
        uint64_t count;
        QByteArray data;
    };
    bool m_big;
    std::map<uint16_t, Entry> m_entries;
};

}  // namespace

QString writeTiff(const QString& path, const TiffFixture& fixture, const TiffRowFiller& fill)
{
    QByteArray mode = fixture.bigTiff ? "w8" : "w";
    // Without 'b' libtiff writes in the byte order of the host.
    if (fixture.bigEndian)
        mode += 'b';
    TIFF* tiff = TIFFOpen(QFile::encodeName(path).constData(), mode.constData());
    if (!tiff)
        return QStringLiteral("cannot create %1").arg(path);
    QString error;
    // The first failing page ends the loop, but the handle is closed on both paths.
    for (int page = 0; page < fixture.pages && error.isEmpty(); ++page)
        error = writeDirectory(tiff, path, fixture, page, fill);
    TIFFClose(tiff);
    return error;
}

// Writes just the header and directory, then extends the file, so the pixels read as zeros and
// need hardly any disk space where the file system supports holes. The layout is fixed to
// uncompressed strips of contiguous 8-bit samples; bitsPerSample, compression, planarConfig and
// tileSize of the fixture are not read.
QString writeSparseTiff(const QString& path, const TiffFixture& f)
{
    // The sizes need 64 bits: 100000 x 100000 pixels of 3 samples are 30000000000 bytes.
    const uint64_t rowBytes = uint64_t(f.width) * uint64_t(f.samplesPerPixel);
    const uint64_t rowsPerStrip = f.rowsPerStrip > 0 ? uint64_t(f.rowsPerStrip) : 64;
    // Rounds up, so a partial strip counts: 100 rows at 64 per strip give 163 / 64 = 2 strips.
    const uint64_t strips = (uint64_t(f.height) + rowsPerStrip - 1) / rowsPerStrip;
    const uint64_t pixelBytes = rowBytes * uint64_t(f.height);
    // Classic offsets end at 4 GiB. The check adds room for the directory, 1 MiB and 16 bytes per
    // strip, so 40000 x 40000 x 3 = 4800000000 bytes selects BigTIFF.
    const bool big = f.bigTiff || pixelBytes + (1u << 20) + uint64_t(f.iccProfile.size()) + strips * 16 > 0xffffffffull;

    auto build = [&](uint64_t dataStart) {
        IfdBuilder ifd(big);
        ifd.addLong(256, uint32_t(f.width));
        ifd.addLong(257, uint32_t(f.height));
        ifd.addShorts(258, std::vector<uint16_t>(size_t(f.samplesPerPixel), 8));
        ifd.addShorts(259, { 1 });
        ifd.addShorts(262, { uint16_t(f.photometric) });
        std::vector<uint64_t> offsets;
        std::vector<uint64_t> counts;
        for (uint64_t s = 0; s < strips; ++s) {
            // The last strip holds what is left: with 100 rows and 64 per strip, strip 1 has 36.
            const uint64_t rows = std::min(rowsPerStrip, uint64_t(f.height) - s * rowsPerStrip);
            offsets.push_back(dataStart + s * rowsPerStrip * rowBytes);
            counts.push_back(rows * rowBytes);
        }
        ifd.addOffsets(273, offsets);
        ifd.addShorts(277, { uint16_t(f.samplesPerPixel) });
        ifd.addLong(278, uint32_t(rowsPerStrip));
        ifd.addOffsets(279, counts);
        if (f.xResolution)
            ifd.addRational(282, f.xResolution);
        if (f.yResolution)
            ifd.addRational(283, f.yResolution);
        ifd.addShorts(284, { 1 });
        if (f.resolutionUnit)
            ifd.addShorts(296, { uint16_t(f.resolutionUnit) });
        if (f.inkSet)
            ifd.addShorts(332, { uint16_t(f.inkSet) });
        if (!f.extraSamples.isEmpty())
            ifd.addShorts(338, std::vector<uint16_t>(f.extraSamples.begin(), f.extraSamples.end()));
        if (!f.iccProfile.isEmpty())
            ifd.add(34675, 7, uint64_t(f.iccProfile.size()), f.iccProfile);
        return ifd.build();
    };
    // The directory's size does not depend on where the data starts, so one trial build fixes the layout.
    const uint64_t dataStart = (uint64_t(build(0).size()) + 4095) & ~uint64_t(4095);
    // dataStart is the trial size rounded up to a multiple of 4096, for example 5000 to 8192; the
    // second build writes the real offsets.
    const QByteArray head = build(dataStart);

    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return QStringLiteral("cannot create %1").arg(path);
    // resize() fills the gap after the head and the whole pixel area with zeros.
    if (file.write(head) != head.size() || !file.resize(qint64(dataStart + pixelBytes)))
        return QStringLiteral("cannot write %1").arg(path);
    return {};
}

// Depends on a system folder; an empty result means that the profile could not be opened, or is
// itself empty.
QByteArray ghostscriptProfile(const QString& name)
{
    QFile file(QStringLiteral("/usr/share/color/icc/ghostscript/") + name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

TiffBlocks readTiffBlocks(const QString& path)
{
    TiffBlocks blocks;
    // Otherwise libtiff may present one large uncompressed strip as many small ones, and the
    // offsets would not be those stored in the file.
    TIFF* tiff = TIFFOpen(QFile::encodeName(path).constData(), "rc");  // "c": no strip chopping
    if (!tiff)
        return blocks;
    const bool tiled = TIFFIsTiled(tiff);
    const uint32_t count = tiled ? TIFFNumberOfTiles(tiff) : TIFFNumberOfStrips(tiff);
    uint64_t* offsets = nullptr;
    uint64_t* counts = nullptr;
    // The arrays go away with TIFFClose, so their values are copied first. If either tag is
    // missing, both lists stay empty.
    if (TIFFGetField(tiff, tiled ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS, &offsets)
        && TIFFGetField(tiff, tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, &counts)) {
        for (uint32_t i = 0; i < count; ++i) {
            blocks.offsets.append(offsets[i]);
            blocks.byteCounts.append(counts[i]);
        }
    }
    TIFFClose(tiff);
    return blocks;
}

// Overwrites one entry in the first directory of a little-endian classic TIFF. It does not add a
// tag: false means a wrong format, a missing tag or a failed read or write.
bool patchTiffTag(const QString& path, quint16 tag, quint32 value)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite))
        return false;
    auto readAt = [&](qint64 offset, int size) -> quint64 {
        if (!file.seek(offset))
            return 0;
        const QByteArray bytes = file.read(size);
        quint64 result = 0;
        // Going from the last byte to the first puts the low byte lowest: 2A 00 gives 42.
        for (int i = bytes.size() - 1; i >= 0; --i)
            result = (result << 8) | quint8(bytes.at(i));
        return result;
    };
    if (readAt(0, 2) != 0x4949 || readAt(2, 2) != 42)
        return false;
    const qint64 directory = qint64(readAt(4, 4));
    const quint64 count = readAt(directory, 2);
    for (quint64 i = 0; i < count; ++i) {
        // Entries are 12 bytes each and follow the 2-byte count: with the directory at 8, entry 1
        // starts at 8 + 2 + 12 = 22.
        const qint64 entry = directory + 2 + qint64(i) * 12;
        if (readAt(entry, 2) != tag)
            continue;
        // A value over 65535, such as 70000, needs LONG (type 4). A smaller one keeps the type, as
        // its little-endian bytes read the same as SHORT or LONG. The count becomes 1, so this is
        // meant for single values.
        const quint16 type = value > 0xffff ? 4 : quint16(readAt(entry + 2, 2));
        const QByteArray bytes = IfdBuilder::le(type, 2) + IfdBuilder::le(1, 4) + IfdBuilder::le(value, 4);
        return file.seek(entry + 2) && file.write(bytes) == bytes.size();
    }
    return false;
}

// Rewrites the file in place as header, directory, then blocks. Just the first directory is
// carried over, and bytes outside its tags and block range are dropped.
QString moveTiffDirectoryToFront(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("cannot open %1").arg(path);
    const QByteArray bytes = file.readAll();
    file.close();
    const auto value = [&bytes](qint64 at, int size) -> quint64 {
        quint64 result = 0;
        for (int i = size - 1; i >= 0; --i)
            result = (result << 8) | quint8(bytes.at(at + i));
        return result;
    };
    if (bytes.size() < 8 || value(0, 2) != 0x4949 || value(2, 2) != 42)
        return QStringLiteral("not a little-endian classic TIFF: %1").arg(path);
    const qint64 directory = qint64(value(4, 4));
    if (directory + 2 > bytes.size())
        return QStringLiteral("directory past the end: %1").arg(path);
    // Bytes per value, indexed by the TIFF type number: SHORT (3) takes 2 and RATIONAL (5) takes
    // 8. Type 0 does not exist and is refused below.
    const int typeSizes[] = { 0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8 };
    const quint64 entries = value(directory, 2);
    IfdBuilder ifd(false);
    std::vector<uint64_t> offsets;
    std::vector<uint64_t> counts;
    uint16_t offsetsTag = 0;
    uint16_t offsetsType = 4;
    for (quint64 i = 0; i < entries; ++i) {
        const qint64 entry = directory + 2 + qint64(i) * 12;
        const auto tag = uint16_t(value(entry, 2));
        const auto type = uint16_t(value(entry + 2, 2));
        const quint64 count = value(entry + 4, 4);
        if (type == 0 || type > 12)
            return QStringLiteral("unexpected tag type in %1").arg(path);
        const qint64 size = qint64(count) * typeSizes[type];
        // Up to 4 bytes sit in the entry itself: two SHORTs are read at entry + 8, while three
        // take 6 bytes and are found through the offset stored there.
        const qint64 at = size <= 4 ? entry + 8 : qint64(value(entry + 8, 4));
        if (at + size > bytes.size())
            return QStringLiteral("tag value past the end: %1").arg(path);
        const QByteArray data = bytes.mid(at, size);
        // 273 and 324 are the strip and tile offsets, 279 and 325 the matching byte counts.
        std::vector<uint64_t>* list = tag == 273 || tag == 324 ? &offsets : tag == 279 || tag == 325 ? &counts : nullptr;
        if (list) {
            for (quint64 k = 0; k < count; ++k)
                list->push_back(value(at + qint64(k) * typeSizes[type], typeSizes[type]));
        }
        // Offsets are held back because they change with the move; the byte counts stay valid and
        // are copied like other tags.
        if (tag == 273 || tag == 324) {
            offsetsTag = tag;
            offsetsType = type;
        } else {
            ifd.add(tag, type, count, data);
        }
    }
    if (offsets.empty() || offsets.size() != counts.size())
        return QStringLiteral("no blocks in %1").arg(path);
    uint64_t first = offsets.front();
    uint64_t end = 0;
    for (size_t k = 0; k < offsets.size(); ++k) {
        // Blocks need not be stored in index order, so the range is found from the smallest offset
        // and the largest end.
        first = std::min(first, offsets[k]);
        end = std::max(end, offsets[k] + counts[k]);
    }
    // The blocks keep their order and distances; only the directory moves in front of them.
    auto build = [&](uint64_t dataStart) {
        IfdBuilder head = ifd;
        QByteArray data;
        // With first = 8 and dataStart = 160, a block at 5008 moves to 5160. Keeping the original
        // type gives both builds the same size.
        for (uint64_t offset : offsets)
            data.append(IfdBuilder::le(offset - first + dataStart, offsetsType == 3 ? 2 : 4));
        head.add(offsetsTag, offsetsType, offsets.size(), data);
        return head.build();
    };
    // Rounds the trial size up to a multiple of 16, such as 150 to 160; the gap is filled with
    // zeros below.
    const uint64_t dataStart = (uint64_t(build(0).size()) + 15) & ~uint64_t(15);
    QByteArray out = build(dataStart);
    out.append(QByteArray(qsizetype(dataStart) - out.size(), '\0'));
    out.append(bytes.mid(qsizetype(first), qsizetype(end - first)));
    // Truncating the source file loses nothing needed here, since the blocks were already copied
    // from bytes into out.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(out) != out.size())
        return QStringLiteral("cannot write %1").arg(path);
    return {};
}

}  // namespace zoravi::test
