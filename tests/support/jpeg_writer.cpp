/*
 * Encodes JPEG fixtures with libjpeg into memory and, on request, to a file. The encoder sets up
 * the library state and the buffers, then a separate function does the compressing, so that an
 * error can jump out of it without skipping destructors. Pixel rows come from a callback, one scan
 * line at a time; the QImage overload is such a callback over the image's rows.
 */
#include "support/jpeg_writer.h"

#include <QFile>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <jpeglib.h>

namespace zoravi::test {

// Values wrap modulo 256. With three components, byte 7 of row 2 is pixel 2, channel 1: 2 * 2 + 2
// * 3 + 60 = 70.
void fillJpegPattern(int y, uint8_t* row, qsizetype size)
{
    for (qsizetype i = 0; i < size; ++i)
        row[i] = uint8_t((i / 3) * 2 + y * 3 + (i % 3) * 60);
}

QByteArray exifOrientationBlock(int orientation)
{
    // The length is passed because the text ends in two zero bytes that a C string would lose.
    QByteArray block("Exif\0\0", 6);
    const char tiff[] = {
        'I', 'I', 42, 0, 8, 0, 0, 0,     // header, first directory at 8
        1, 0,                            // one entry
        0x12, 0x01, 3, 0, 1, 0, 0, 0,    // Orientation, SHORT, count 1
        char(orientation), 0, 0, 0,      // value
        0, 0, 0, 0,                      // no next directory
    };
    block.append(tiff, sizeof tiff);
    return block;
}

namespace {

// The base must stay the first member: libjpeg hands back a pointer to it, which jumpOut casts to
// the whole struct.
struct ErrorManager {
    jpeg_error_mgr base;
    jmp_buf jump;
};

// libjpeg requires that error_exit does not return; its default handler would end the test
// program.
void jumpOut(j_common_ptr info)
{
    longjmp(reinterpret_cast<ErrorManager*>(info->err)->jump, 1);
}

void silence(j_common_ptr, int) {}

// libjpeg reports errors by longjmp: nothing with a destructor lives in this frame.
bool compress(jpeg_compress_struct* info, ErrorManager* errors, const JpegFixture& f, const JpegRowFiller& fill,
              const QByteArray& exif, uint8_t* row, unsigned char** buffer, unsigned long* size)
{
    if (setjmp(errors->jump))
        return false;
    jpeg_mem_dest(info, buffer, size);
    info->image_width = JDIMENSION(f.width);
    info->image_height = JDIMENSION(f.height);
    info->input_components = f.components;
    info->in_color_space = f.components == 1 ? JCS_GRAYSCALE : f.components == 4 ? JCS_CMYK : JCS_RGB;
    // The defaults depend on the component count and colour space set above, and they overwrite
    // the other settings, so the fixture's own choices have to follow.
    jpeg_set_defaults(info);
    jpeg_set_quality(info, f.quality, TRUE);
    if (f.components == 4)
        info->write_Adobe_marker = TRUE;
    // An inch density wins over the explicit unit. A missing yDensity takes the value of xDensity.
    if (f.dotsPerInch > 0) {
        info->density_unit = 1;
        info->X_density = UINT16(f.dotsPerInch);
        info->Y_density = UINT16(f.dotsPerInch);
    } else if (f.xDensity > 0) {
        info->density_unit = UINT8(f.densityUnit);
        info->X_density = UINT16(f.xDensity);
        info->Y_density = UINT16(f.yDensity > 0 ? f.yDensity : f.xDensity);
    }
    if (!f.jfif)
        info->write_JFIF_header = FALSE;
    if (f.progressive)
        jpeg_simple_progression(info);
    // This writes the start of the file, so extra markers can only come after it and before the
    // first scan line.
    jpeg_start_compress(info, TRUE);
    if (!exif.isEmpty()) {
        jpeg_write_marker(info, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(exif.constData()),
                          unsigned(exif.size()));
    }
    if (!f.iccProfile.isEmpty())
        jpeg_write_icc_profile(info, reinterpret_cast<const JOCTET*>(f.iccProfile.constData()),
                               unsigned(f.iccProfile.size()));
    // jpeg_write_scanlines advances next_scanline, which ends the loop.
    while (info->next_scanline < info->image_height) {
        fill(int(info->next_scanline), row, qsizetype(f.width) * f.components);
        JSAMPROW rows[1] = { row };
        jpeg_write_scanlines(info, rows, 1);
    }
    jpeg_finish_compress(info);
    return true;
}

}  // namespace

QByteArray encodeJpeg(const JpegFixture& f, const JpegRowFiller& fill)
{
    jpeg_compress_struct info {};
    ErrorManager errors {};
    info.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = jumpOut;
    errors.base.emit_message = silence;
    jpeg_create_compress(&info);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // The row and the Exif block live here rather than in compress, where a longjmp would skip
    // their destructors.
    std::vector<uint8_t> row(size_t(f.width) * size_t(f.components));
    const QByteArray exif = f.exifOrientation > 0 ? exifOrientationBlock(f.exifOrientation) : QByteArray();
    const bool ok = compress(&info, &errors, f, fill, exif, row.data(), &buffer, &size);
    jpeg_destroy_compress(&info);
    QByteArray bytes = ok ? QByteArray(reinterpret_cast<const char*>(buffer), qsizetype(size)) : QByteArray();
    // jpeg_mem_dest allocates the output with malloc and leaves it to the caller; the bytes have
    // been copied out by now.
    std::free(buffer);
    return bytes;
}

QByteArray encodeJpeg(const QImage& image, int quality)
{
    const QImage rgb = image.convertToFormat(QImage::Format_RGB888);
    JpegFixture fixture;
    fixture.width = rgb.width();
    fixture.height = rgb.height();
    fixture.quality = quality;
    return encodeJpeg(fixture, [&](int y, uint8_t* row, qsizetype size) {
        // Only width * 3 bytes are copied, as QImage pads its lines to four bytes: a row 5 pixels
        // wide uses 15 of 16.
        std::copy_n(rgb.constScanLine(y), size, row);
    });
}

QString writeJpeg(const QString& path, const JpegFixture& fixture, const JpegRowFiller& fill)
{
    const QByteArray bytes = encodeJpeg(fixture, fill);
    QFile file(path);
    // A failed encoding is caught before the file is opened, so an existing file is not truncated.
    if (bytes.isEmpty() || !file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        return QStringLiteral("cannot write %1").arg(path);
    return {};
}

}  // namespace zoravi::test
