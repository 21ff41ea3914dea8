/*
 * Picks a parser by a file's first bytes and returns the resolution written in its header. TIFF
 * goes through libtiff, while PNG chunks and JPEG segments are walked by hand without decoding
 * pixels. Each parser passes its numbers and a unit to resolution(), which converts to dots per
 * inch and rejects unusable values. Read errors and malformed data end the walk, and an empty
 * result means that nothing was recorded.
 */
#include "imaging/recorded_resolution.h"

#include "imaging/tiff_layout.h"
#include "platform/file_name_codec.h"

#include <QFile>
#include <QtEndian>

#include <cmath>

#include <tiffio.h>

namespace zoravi {
namespace {

constexpr double centimetresPerInch = 2.54;
// Checked before each chunk or segment, so a file with endless metadata is not walked to its end.
constexpr qint64 maxScannedBytes = 16 * 1024 * 1024;

RecordedResolution resolution(double x, double y, int unit)
{
    // Units: 2 inch, 3 centimetre (TIFF and EXIF); PNG's metre and JFIF's units are mapped onto these.
    const double factor = unit == 2 ? 1.0 : unit == 3 ? centimetresPerInch : 0.0;
    // Any other unit gives factor 0 and an empty result, since the numbers are then only a ratio.
    // For unit 3, 10 dots per centimetre become 25.4 per inch.
    if (!(factor > 0) || !std::isfinite(x) || !std::isfinite(y) || x <= 0 || y <= 0 || x > 1e7 || y > 1e7)
        return {};
    return { x * factor, y * factor };
}

RecordedResolution tiffResolution(const QString& path)
{
    const tiff_detail::TiffHandle tiff = tiff_detail::openTiff(path);
    if (!tiff)
        return {};
    float x = 0;
    float y = 0;
    uint16_t unit = RESUNIT_INCH;
    // Both values must be present. libtiff writes these tags through float pointers, so x and y
    // must not be double.
    if (!TIFFGetField(tiff.get(), TIFFTAG_XRESOLUTION, &x) || !TIFFGetField(tiff.get(), TIFFTAG_YRESOLUTION, &y))
        return {};
    // Gives inches when the file has no unit tag, the default in the TIFF standard.
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_RESOLUTIONUNIT, &unit);
    return resolution(x, y, unit);
}

RecordedResolution pngResolution(QFile& file)
{
    if (!file.seek(8))
        return {};
    while (file.pos() < maxScannedBytes) {
        const QByteArray head = file.read(8);
        if (head.size() < 8)
            return {};
        const quint32 length = qFromBigEndian<quint32>(head.constData());
        const QByteArray type = head.mid(4, 4);
        // pHYs must come before the image data, so the search can stop at IDAT. PNG limits a
        // chunk's length to 2^31 - 1.
        if (type == "IDAT" || type == "IEND" || length > 0x7fffffffu)
            return {};
        if (type == "pHYs") {
            const QByteArray data = file.read(9);
            // Unit 1 is the metre; 0 leaves the unit unknown. Dividing by 100 below turns dots per
            // metre into dots per centimetre, unit 3.
            if (length != 9 || data.size() != 9 || data[8] != 1)
                return {};
            const double x = qFromBigEndian<quint32>(data.constData()) / 100.0;
            const double y = qFromBigEndian<quint32>(data.constData() + 4) / 100.0;
            return resolution(x, y, 3);
        }
        // Skips the data and the 4-byte checksum: a 13-byte IHDR whose data starts at 16 leads to
        // 16 + 13 + 4 = 33.
        if (!file.seek(file.pos() + qint64(length) + 4))
            return {};
    }
    return {};
}

// XResolution, YResolution and ResolutionUnit of an EXIF block's first directory.
RecordedResolution exifResolution(const QByteArray& exif)
{
    if (exif.size() < 8 || (!exif.startsWith("II") && !exif.startsWith("MM")))
        return {};
    const bool big = exif.startsWith("MM");
    // Offsets come from the file, so both readers return 0 for one outside the block. A bad
    // directory offset thus gives a count of 0 and an empty result.
    const auto u16 = [&](qsizetype at) -> quint32 {
        if (at < 0 || at + 2 > exif.size())
            return 0;
        return big ? qFromBigEndian<quint16>(exif.constData() + at) : qFromLittleEndian<quint16>(exif.constData() + at);
    };
    const auto u32 = [&](qsizetype at) -> quint32 {
        if (at < 0 || at + 4 > exif.size())
            return 0;
        return big ? qFromBigEndian<quint32>(exif.constData() + at) : qFromLittleEndian<quint32>(exif.constData() + at);
    };
    const qsizetype directory = qsizetype(u32(4));
    const quint32 count = u16(directory);
    double x = 0;
    double y = 0;
    int unit = 2;
    for (quint32 i = 0; i < count && i < 1024; ++i) {
        // A directory is a 2-byte count followed by 12-byte entries: tag, type, value count, then
        // the value or its offset.
        const qsizetype entry = directory + 2 + qsizetype(i) * 12;
        if (entry + 12 > exif.size())
            break;
        const quint32 tag = u16(entry);
        const quint32 type = u16(entry + 2);
        if ((tag == 0x011A || tag == 0x011B) && type == 5) {
            // A rational takes 8 bytes and does not fit in the entry, which holds its offset
            // instead: numerator first, denominator 4 bytes on. A zero denominator gives 0, which
            // resolution() rejects.
            const qsizetype value = qsizetype(u32(entry + 8));
            const quint32 denominator = u32(value + 4);
            const double rational = denominator ? double(u32(value)) / denominator : 0.0;
            (tag == 0x011A ? x : y) = rational;
        } else if (tag == 0x0128 && type == 3) {
            // A 16-bit value sits in the first two bytes of the 4-byte field in either byte order.
            unit = int(u16(entry + 8));
        }
    }
    return resolution(x, y, unit);
}

RecordedResolution jpegResolution(QFile& file)
{
    if (!file.seek(2))
        return {};
    RecordedResolution fromExif;
    while (file.pos() < maxScannedBytes) {
        const QByteArray head = file.read(4);
        if (head.size() < 4 || quint8(head[0]) != 0xFF)
            break;
        const quint8 marker = quint8(head[1]);
        const quint16 length = qFromBigEndian<quint16>(head.constData() + 2);
        // Stops at the start of the scan or the end of the image. The length counts its own two
        // bytes, so less than 2 is invalid and the payload is length - 2.
        if (marker == 0xDA || marker == 0xD9 || length < 2)
            break;
        const QByteArray payload = file.read(length - 2);
        if (payload.size() != length - 2)
            break;
        // The explicit size keeps the closing zero byte in the comparison. After the 5-byte name
        // and 2-byte version come the units at 7 and the densities at 8 and 10.
        if (marker == 0xE0 && payload.size() >= 12 && payload.startsWith(QByteArray("JFIF\0", 5))) {
            const int units = quint8(payload[7]);
            const double x = qFromBigEndian<quint16>(payload.constData() + 8);
            const double y = qFromBigEndian<quint16>(payload.constData() + 10);
            // JFIF units: 1 dots per inch, 2 dots per centimetre, 0 an aspect ratio only.
            if (units == 1 || units == 2)
                return resolution(x, y, units + 1);
        } else if (marker == 0xE1 && payload.startsWith(QByteArray("Exif\0\0", 6)) && !fromExif.recorded()) {
            // Kept only as a fallback, since a later JFIF segment with real units still wins. The
            // 6-byte prefix is cut off because EXIF offsets count from the byte order mark.
            fromExif = exifResolution(payload.mid(6));
        }
    }
    return fromExif;
}

}  // namespace

RecordedResolution readRecordedResolution(const QString& path)
{
    QFile file;
    if (!platform::openForReading(file, path))
        return {};
    const QByteArray magic = file.read(8);
    if (magic.startsWith("\x89PNG\r\n\x1a\n"))
        return pngResolution(file);
    if (magic.startsWith("\xFF\xD8"))
        return jpegResolution(file);
    if (magic.startsWith("II") || magic.startsWith("MM")) {
        // Closed first, because the TIFF path opens the file again by name.
        file.close();
        return tiffResolution(path);
    }
    return {};
}

}  // namespace zoravi
