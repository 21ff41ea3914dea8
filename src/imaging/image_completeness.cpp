#include "imaging/image_completeness.h"

#include "imaging/jpeg_loss_watch.h"
#include "imaging/magick_input_check.h"
#include "imaging/tiff_layout.h"
#include "platform/file_name_codec.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <utility>
#include <vector>

#include <jpeglib.h>
#include <jerror.h>
#include <png.h>
#include <tiffio.h>

namespace zoravi {

const QString damagedJpegText =
    QStringLiteral("JPEG 的图像数据中途缺失或损坏，文件可能不完整或已损坏；未解码；原文件未改动。");

QString cutShortImageText(const QString& format)
{
    return QStringLiteral("%1 的数据在图像结束前中断，文件可能不完整或已损坏；未解码；原文件未改动。").arg(format);
}

QString damagedDataText(const QString& format)
{
    return QStringLiteral("%1 的图像数据缺失或损坏，文件可能不完整或已损坏；未处理；原文件未改动。").arg(format);
}

QString unknownPsdModeText(int mode)
{
    return QStringLiteral("PSD 的颜色模式（%1）无法识别，文件可能已损坏；未解码；原文件未改动。").arg(mode);
}

namespace {

constexpr qint64 completenessChunkBytes = 1024 * 1024;
// libjpeg's own memory for the check; a progressive file that needs more is left to the readers.
constexpr long maxJpegCheckMemory = 512L * 1024 * 1024;
// One strip or tile decoded at a time; larger blocks are left to the readers.
constexpr qint64 maxBlockCheckBytes = 256LL * 1024 * 1024;

bool checkStopped(const std::atomic<bool>* cancel)
{
    return cancel && cancel->load(std::memory_order_relaxed);
}

// The device's bytes from its position, a chunk at a time.
class ByteStream {
public:
    ByteStream(QIODevice& device, const std::atomic<bool>* cancel) : m_device(device), m_cancel(cancel) {}

    // The next byte, -1 at the end (or when cancelled).
    int byte()
    {
        if (m_position == m_buffer.size() && !refill())
            return -1;
        return quint8(m_buffer[m_position++]);
    }

    // Reads `count` bytes into `out`; false when fewer are left.
    bool read(char* out, qsizetype count)
    {
        for (qsizetype i = 0; i < count; ++i) {
            const int value = byte();
            if (value < 0)
                return false;
            out[i] = char(value);
        }
        return true;
    }

    // Passes `count` bytes; false when fewer are left.
    bool skip(quint64 count)
    {
        const quint64 buffered = quint64(m_buffer.size() - m_position);
        if (count <= buffered) {
            m_position += qsizetype(count);
            return true;
        }
        count -= buffered;
        m_position = m_buffer.size();
        if (checkStopped(m_cancel) || count > quint64(std::numeric_limits<qint64>::max()))
            return false;
        return m_device.skip(qint64(count)) == qint64(count);
    }

    // Moves just past the next 0xFF byte; false at the end.
    bool passNextFF()
    {
        for (;;) {
            const char* start = m_buffer.constData() + m_position;
            if (const void* hit = std::memchr(start, 0xff, size_t(m_buffer.size() - m_position))) {
                m_position = static_cast<const char*>(hit) - m_buffer.constData() + 1;
                return true;
            }
            m_position = m_buffer.size();
            if (!refill())
                return false;
        }
    }

    bool cancelled() const { return checkStopped(m_cancel); }

private:
    bool refill()
    {
        if (checkStopped(m_cancel))
            return false;
        m_buffer.resize(completenessChunkBytes);
        const qint64 got = m_device.read(m_buffer.data(), completenessChunkBytes);
        m_buffer.resize(got > 0 ? qsizetype(got) : 0);
        m_position = 0;
        return !m_buffer.isEmpty();
    }

    QIODevice& m_device;
    const std::atomic<bool>* m_cancel;
    QByteArray m_buffer;
    qsizetype m_position = 0;
};

quint64 storedBigEndian(const char* bytes, int size)
{
    quint64 value = 0;
    for (int i = 0; i < size; ++i)
        value = value << 8 | quint8(bytes[i]);
    return value;
}

quint64 storedLittleEndian(const QByteArray& bytes, int at, int size)
{
    quint64 value = 0;
    for (int i = size - 1; i >= 0; --i)
        value = value << 8 | quint8(bytes[at + i]);
    return value;
}

StoredImageEnd cutOrUnknown(const ByteStream& in)
{
    return in.cancelled() ? StoredImageEnd::Unknown : StoredImageEnd::CutShort;
}

bool isRestartMarker(int marker)
{
    return marker >= 0xd0 && marker <= 0xd7;
}

StoredImageEnd pngStreamEnd(QIODevice& device)
{
    ByteStream in(device, nullptr);
    char signature[8];
    if (!in.read(signature, 8) || std::memcmp(signature, "\x89PNG\r\n\x1a\n", 8) != 0)
        return StoredImageEnd::Unknown;
    for (;;) {
        char head[8];
        if (!in.read(head, 8))
            return StoredImageEnd::CutShort;
        const quint64 length = storedBigEndian(head, 4);
        if (length > 0x7fffffffu)
            return StoredImageEnd::Unknown;  // not a length libpng accepts: its own error
        if (!in.skip(length + 4))  // the data and its CRC
            return StoredImageEnd::CutShort;
        if (std::memcmp(head + 4, "IEND", 4) == 0)
            return StoredImageEnd::Whole;
    }
}

// The merged image behind the layers: raw rows, or run-length rows behind their table of lengths.
StoredImageEnd psdStreamEnd(QIODevice& device)
{
    ByteStream in(device, nullptr);
    char head[26];
    if (!in.read(head, 26) || std::memcmp(head, "8BPS", 4) != 0)
        return StoredImageEnd::Unknown;
    const quint64 version = storedBigEndian(head + 4, 2);
    if (version != 1 && version != 2)
        return StoredImageEnd::Unknown;
    const quint64 channels = storedBigEndian(head + 12, 2);
    const quint64 height = storedBigEndian(head + 14, 4);
    const quint64 width = storedBigEndian(head + 18, 4);
    const quint64 depth = storedBigEndian(head + 22, 2);
    // The format's own bounds: up to 56 channels of 1 to 32 bits, 300,000 pixels a side.
    if (channels == 0 || channels > 56 || depth == 0 || depth > 32 || height == 0 || width == 0 || height > 300000
        || width > 300000)
        return StoredImageEnd::Unknown;
    char length[8];
    for (int section = 0; section < 3; ++section) {  // colour mode data, image resources, layers and masks
        const int size = section == 2 && version == 2 ? 8 : 4;
        if (!in.read(length, size) || !in.skip(storedBigEndian(length, size)))
            return StoredImageEnd::CutShort;
    }
    char compression[2];
    if (!in.read(compression, 2))
        return StoredImageEnd::CutShort;
    const quint64 rows = height * channels;
    const quint64 rowBytes = (width * depth + 7) / 8;
    switch (storedBigEndian(compression, 2)) {
    case 0:
        return in.skip(rows * rowBytes) ? StoredImageEnd::Whole : StoredImageEnd::CutShort;
    case 1: {
        const int entry = version == 2 ? 4 : 2;
        quint64 data = 0;
        char count[4];
        for (quint64 row = 0; row < rows; ++row) {
            if (!in.read(count, entry))
                return StoredImageEnd::CutShort;
            data += storedBigEndian(count, entry);
        }
        return in.skip(data) ? StoredImageEnd::Whole : StoredImageEnd::CutShort;
    }
    default:
        return StoredImageEnd::Unknown;  // deflate: its stream says where it ends
    }
}

// Walks the run-length codes from the device's position: whole at the end-of-bitmap code, or once the row count
// of end-of-line codes and deltas has covered every row; cut short when the data ends first.
// A colour mode the format does not define: a reader would draw the channels as some other mode.
QString psdModeRefusal(QIODevice& device)
{
    const QByteArray head = device.read(26);
    if (head.size() < 26 || !head.startsWith("8BPS"))
        return {};
    const quint64 mode = storedBigEndian(head.constData() + 24, 2);
    // Bitmap, grey, indexed, RGB, CMYK, multichannel, duotone, Lab.
    static constexpr quint64 knownModes[] = { 0, 1, 2, 3, 4, 7, 8, 9 };
    if (std::find(std::begin(knownModes), std::end(knownModes), mode) != std::end(knownModes))
        return {};
    return unknownPsdModeText(int(mode));
}

StoredImageEnd bmpRunsEnd(QIODevice& device, bool fourBit, quint64 height)
{
    ByteStream in(device, nullptr);
    quint64 row = 0;
    for (;;) {
        if (row >= height)
            return StoredImageEnd::Whole;  // a last end-of-line code stands for the end of the bitmap
        const int count = in.byte();
        const int value = in.byte();
        if (count < 0 || value < 0)
            return StoredImageEnd::CutShort;
        if (count > 0)
            continue;  // a run: one value repeated
        switch (value) {
        case 0:  // end of line
            ++row;
            break;
        case 1:  // end of bitmap
            return StoredImageEnd::Whole;
        case 2: {  // delta: right and down
            in.byte();
            const int down = in.byte();
            if (down < 0)
                return StoredImageEnd::CutShort;
            row += quint64(down);
            break;
        }
        default: {  // literal pixels, padded to a 16-bit boundary
            const quint64 bytes = fourBit ? (quint64(value) + 1) / 2 : quint64(value);
            if (!in.skip(bytes + (bytes & 1)))
                return StoredImageEnd::CutShort;
            break;
        }
        }
    }
}

StoredImageEnd bmpStreamEnd(QIODevice& device, qint64 fileBytes)
{
    const QByteArray head = device.read(38);
    if (head.size() < 26 || !head.startsWith("BM"))
        return StoredImageEnd::Unknown;
    const quint64 pixels = storedLittleEndian(head, 10, 4);
    const quint64 headerSize = storedLittleEndian(head, 14, 4);
    quint64 width = 0;
    quint64 height = 0;
    quint64 bits = 0;
    quint64 compression = 0;
    quint64 imageBytes = 0;
    if (headerSize == 12) {  // OS/2 1.x
        width = storedLittleEndian(head, 18, 2);
        height = storedLittleEndian(head, 20, 2);
        bits = storedLittleEndian(head, 24, 2);
    } else if (headerSize >= 40 && head.size() >= 38) {
        width = quint64(std::abs(qint64(qint32(storedLittleEndian(head, 18, 4)))));
        height = quint64(std::abs(qint64(qint32(storedLittleEndian(head, 22, 4)))));
        bits = storedLittleEndian(head, 28, 2);
        compression = storedLittleEndian(head, 30, 4);
        imageBytes = storedLittleEndian(head, 34, 4);
    } else {
        return StoredImageEnd::Unknown;
    }
    if (bits == 0 || bits > 64)
        return StoredImageEnd::Unknown;
    const quint64 size = quint64(std::max<qint64>(fileBytes, 0));
    if (pixels > size)
        return StoredImageEnd::CutShort;
    quint64 needed = 0;
    if (compression == 0 || compression == 3 || compression == 6) {
        const quint64 rowBytes = (width * bits + 31) / 32 * 4;  // every row is stored, padded to 4 bytes
        if (height != 0 && rowBytes > (size - pixels) / height)
            return StoredImageEnd::CutShort;
        needed = rowBytes * height;
    } else if ((compression == 1 && bits == 8) || (compression == 2 && bits == 4)) {
        // Run-length: the header's stored size may be 0 or match a cut, so the runs themselves tell.
        if (imageBytes > size - pixels)
            return StoredImageEnd::CutShort;
        if (!device.seek(qint64(pixels)))
            return StoredImageEnd::CutShort;
        return bmpRunsEnd(device, compression == 2, height);
    } else if (compression == 1 || compression == 2) {
        needed = imageBytes;
    } else {
        return StoredImageEnd::Unknown;
    }
    return needed <= size - pixels ? StoredImageEnd::Whole : StoredImageEnd::CutShort;
}

StoredImageEnd webpStreamEnd(QIODevice& device, qint64 fileBytes)
{
    const QByteArray head = device.read(12);
    if (head.size() < 12 || !head.startsWith("RIFF") || head.mid(8, 4) != "WEBP")
        return StoredImageEnd::Unknown;
    return 8 + storedLittleEndian(head, 4, 4) <= quint64(fileBytes) ? StoredImageEnd::Whole : StoredImageEnd::CutShort;
}

struct CheckErrors {
    jpeg_error_mgr base;
    jmp_buf jump;
};

[[noreturn]] void leaveOnError(j_common_ptr info)
{
    longjmp(reinterpret_cast<CheckErrors*>(info->err)->jump, 1);
}

void dropCheckMessage(j_common_ptr) {}

struct CheckDecompressor {
    jpeg_decompress_struct info {};
    CheckErrors errors {};
    JpegLossWatch watch;
    bool created = false;
    ~CheckDecompressor()
    {
        if (created)
            jpeg_destroy_decompress(&info);
    }
};

// Runs in a frame without destructors: libjpeg leaves it by longjmp. Returns false when stopped early.
bool decodeToEnd(CheckDecompressor& d, FILE* file, const std::atomic<bool>* cancel, std::vector<JSAMPLE>& row)
{
    d.info.err = jpeg_std_error(&d.errors.base);
    d.errors.base.error_exit = leaveOnError;
    d.errors.base.output_message = dropCheckMessage;
    if (setjmp(d.errors.jump))
        return false;
    jpeg_create_decompress(&d.info);
    d.created = true;
    d.watch.attach(d.info, cancel);
    d.info.mem->max_memory_to_use = maxJpegCheckMemory;
    jpeg_stdio_src(&d.info, file);
    if (jpeg_read_header(&d.info, TRUE) != JPEG_HEADER_OK)
        return false;
    d.info.scale_num = 1;
    d.info.scale_denom = 8;
    d.info.dct_method = JDCT_IFAST;
    d.info.do_fancy_upsampling = FALSE;
    if (!jpeg_start_decompress(&d.info))
        return false;
    row.resize(size_t(d.info.output_width) * size_t(d.info.output_components));
    while (d.info.output_scanline < d.info.output_height) {
        JSAMPROW rows[] = { row.data() };
        if (jpeg_read_scanlines(&d.info, rows, 1) != 1)
            return false;
    }
    d.watch.judgeScans(d.info);
    jpeg_finish_decompress(&d.info);  // reads on to the end-of-image marker
    return true;
}

// Every strip or tile decodes without a codec error (a broken LZW or Deflate stream, a short read).
bool tiffBlocksDecode(TIFF* tiff, const std::atomic<bool>* cancel)
{
    const bool tiled = TIFFIsTiled(tiff);
    const quint64 count = tiled ? TIFFNumberOfTiles(tiff) : TIFFNumberOfStrips(tiff);
    const tmsize_t blockBytes = tiled ? TIFFTileSize(tiff) : TIFFStripSize(tiff);
    if (count == 0 || blockBytes <= 0 || blockBytes > maxBlockCheckBytes)
        return true;  // the readers judge it
    std::vector<char> block(static_cast<size_t>(blockBytes));
    for (quint64 i = 0; i < count; ++i) {
        if (checkStopped(cancel))
            return true;
        const tmsize_t got = tiled ? TIFFReadEncodedTile(tiff, uint32_t(i), block.data(), blockBytes)
                                   : TIFFReadEncodedStrip(tiff, uint32_t(i), block.data(), blockBytes);
        if (got < 0)
            return false;
    }
    return true;
}

struct PngCheckJump {
    jmp_buf jump;
};

[[noreturn]] void leavePngDecode(png_structp png, png_const_charp)
{
    longjmp(static_cast<PngCheckJump*>(png_get_error_ptr(png))->jump, 1);
}

void dropPngCheckWarning(png_structp, png_const_charp) {}

// Runs in a frame without destructors: libpng leaves it by longjmp.
bool pngRowsDecode(png_structp png, png_infop info, PngCheckJump& jump, FILE* file, std::vector<png_byte>& row,
                   const std::atomic<bool>* cancel)
{
    if (setjmp(jump.jump))
        return false;
    png_init_io(png, file);
    // A stream that is short or too long, and a failed checksum of a chunk the image needs, are errors here.
    png_set_benign_errors(png, 0);
    png_set_crc_action(png, PNG_CRC_ERROR_QUIT, PNG_CRC_WARN_DISCARD);
    png_read_info(png, info);
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    row.resize(png_get_rowbytes(png, info));
    const png_uint_32 height = png_get_image_height(png, info);
    for (int pass = 0; pass < passes; ++pass) {
        for (png_uint_32 y = 0; y < height; ++y) {
            if (checkStopped(cancel))
                return true;
            png_read_row(png, row.data(), nullptr);
        }
    }
    png_read_end(png, nullptr);
    return true;
}

bool pngDecodes(const QString& path, const std::atomic<bool>* cancel)
{
    FILE* file = std::fopen(platform::encodeFileName(path).constData(), "rb");
    if (!file)
        return true;
    PngCheckJump jump;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &jump, leavePngDecode, dropPngCheckWarning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    std::vector<png_byte> row;
    const bool decodes = !info || pngRowsDecode(png, info, jump, file, row, cancel);
    png_destroy_read_struct(png ? &png : nullptr, info ? &info : nullptr, nullptr);
    std::fclose(file);
    return decodes;
}

}  // namespace

bool jpegWarningLosesData(int messageCode, int firstParameter, int secondParameter)
{
    // Coded bytes left over when every block was decoded: the decoder lost its way in damaged data, unless they are
    // the byte or two of padding some encoders leave before the end-of-image marker of a whole picture.
    if (messageCode == JWRN_EXTRANEOUS_DATA)
        return !(secondParameter == 0xd9 && firstParameter <= maxJpegEndPadding);
    // The data running out (JWRN_JPEG_EOF) loses nothing by itself: a block that needed the missing bytes says so.
    return messageCode == JWRN_HIT_MARKER || messageCode == JWRN_HUFF_BAD_CODE || messageCode == JWRN_ARITH_BAD_CODE
        || messageCode == JWRN_MUST_RESYNC;
}

StoredImageEnd jpegStreamEnd(QIODevice& device, const std::atomic<bool>* cancel)
{
    ByteStream in(device, cancel);
    if (in.byte() != 0xff || in.byte() != 0xd8)
        return StoredImageEnd::Unknown;
    int marker = -1;
    for (;;) {
        if (marker < 0) {
            // Bytes between segments are passed over up to the next marker, as libjpeg does.
            if (!in.passNextFF())
                return cutOrUnknown(in);
            int value = in.byte();
            while (value == 0xff)
                value = in.byte();
            if (value < 0)
                return cutOrUnknown(in);
            if (value == 0)
                continue;
            marker = value;
        }
        const int current = std::exchange(marker, -1);
        if (current == 0xd9)
            return StoredImageEnd::Whole;
        if (current == 0xd8 || current == 0x01 || isRestartMarker(current))
            continue;  // markers without a length
        char length[2];
        if (!in.read(length, 2))
            return cutOrUnknown(in);
        const quint64 size = storedBigEndian(length, 2);
        if (size < 2)
            return StoredImageEnd::Unknown;  // libjpeg's own error
        if (!in.skip(size - 2))
            return cutOrUnknown(in);
        if (current != 0xda)
            continue;
        // The scan's coded data runs to the next marker that is neither a stuffed zero nor a restart. Coded data
        // that runs to the end of the file may be whole with only its end marker missing: the decode tells.
        while (marker < 0) {
            if (!in.passNextFF())
                return StoredImageEnd::Unknown;
            int value = in.byte();
            while (value == 0xff)
                value = in.byte();
            if (value < 0)
                return StoredImageEnd::Unknown;
            if (value != 0 && !isRestartMarker(value))
                marker = value;
        }
    }
}

StoredImageEnd jpegStreamEnd(const QByteArray& bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    if (!buffer.open(QIODevice::ReadOnly))
        return StoredImageEnd::Unknown;
    return jpegStreamEnd(buffer);
}

StoredImageEnd jpegDecodeEnd(const QString& path, const std::atomic<bool>* cancel)
{
    FILE* file = std::fopen(platform::encodeFileName(path).constData(), "rb");
    if (!file)
        return StoredImageEnd::Unknown;
    StoredImageEnd end = StoredImageEnd::Unknown;
    {
        CheckDecompressor d;
        std::vector<JSAMPLE> row;
        const bool decoded = decodeToEnd(d, file, cancel, row);
        if (d.watch.lost() || (decoded && d.watch.scansMissing()))
            end = checkStopped(cancel) ? StoredImageEnd::Unknown : StoredImageEnd::CutShort;
        else if (decoded)
            end = StoredImageEnd::Whole;
    }
    std::fclose(file);
    return end;
}

QString incompleteImageRefusal(const QString& path, CompletenessCheck check, const std::atomic<bool>* cancel)
{
    const QString suffix = QFileInfo(path).suffix().toLower();
    QFile file;
    if (!platform::openForReading(file, path))
        return {};  // the readers say why
    const qint64 fileBytes = file.size();
    StoredImageEnd end = StoredImageEnd::Unknown;
    QString format;
    if (suffix == QLatin1String("tif") || suffix == QLatin1String("tiff")) {
        file.close();
        const tiff_detail::TiffHandle tiff = tiff_detail::openTiff(path);
        if (tiff && tiff_detail::tiffBlocksPastEnd(tiff.get(), fileBytes))
            return tiffBlocksPastEndText;
        if (tiff && tiff_detail::tiffRawBlocksShared(tiff.get()))
            return tiffSharedRawBlocksText;
        if (tiff && check == CompletenessCheck::EveryBlock && !tiffBlocksDecode(tiff.get(), cancel)
            && !checkStopped(cancel))
            return damagedDataText(QStringLiteral("TIFF"));
        return {};
    }
    if (suffix == QLatin1String("jpg") || suffix == QLatin1String("jpeg")) {
        format = QStringLiteral("JPEG");
        end = jpegStreamEnd(file, cancel);
        if (end != StoredImageEnd::CutShort && check != CompletenessCheck::Structure && !checkStopped(cancel)) {
            file.close();
            // Coded data that runs to the end of the file is cut short unless every block of it decodes.
            if (jpegDecodeEnd(path, cancel) == StoredImageEnd::CutShort && !checkStopped(cancel))
                return end == StoredImageEnd::Whole ? damagedJpegText : cutShortImageText(format);
        }
    } else if (suffix == QLatin1String("png")) {
        format = QStringLiteral("PNG");
        end = pngStreamEnd(file);
        if (end != StoredImageEnd::CutShort && check == CompletenessCheck::EveryBlock) {
            file.close();
            if (!pngDecodes(path, cancel) && !checkStopped(cancel))
                return damagedDataText(format);
        }
    } else if (suffix == QLatin1String("psd")) {
        format = QStringLiteral("PSD");
        if (const QString refusal = psdModeRefusal(file); !refusal.isEmpty())
            return refusal;
        file.seek(0);
        end = psdStreamEnd(file);
    } else if (suffix == QLatin1String("bmp")) {
        format = QStringLiteral("BMP");
        end = bmpStreamEnd(file, fileBytes);
    } else if (suffix == QLatin1String("webp")) {
        format = QStringLiteral("WebP");
        end = webpStreamEnd(file, fileBytes);
    }
    if (end != StoredImageEnd::CutShort || checkStopped(cancel))
        return {};
    return cutShortImageText(format);
}

}  // namespace zoravi
