#include "service/jobs/cloud_input_check.h"

#include "service/base/service_text.h"

#include <QFile>

#include <tiffio.h>
#include <png.h>
#include <jpeglib.h>
#include <jerror.h>

#include <csetjmp>
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace zoravi::service {
namespace {

// Below this many decoded bytes a file is cheap whatever it declares: no proportion check.
constexpr double CheapDecodedBytes = 64.0 * 1024 * 1024;
// What reading a TIFF's first directory may cost, as in the program: libtiff refuses any one allocation over
// the first (a tag that large is left unread), and a directory whose tags would hold more than the second in all
// is not opened. Without them, a file of a few hundred megabytes whose tags all name the same bytes makes libtiff
// hold gigabytes.
constexpr qint64 MaxTiffAllocation = 16 * 1024 * 1024;
constexpr quint64 MaxTiffTagData = 64 * 1024 * 1024;

struct Header {
    quint64 width = 0;
    quint64 height = 0;
    double decodedBytes = 0;
    double expansionLimit = 0;  // decoded bytes one stored byte can give at most; 0: no known bound
};

quint32 bigEndian(const QByteArray& bytes, qsizetype at, int size)
{
    quint32 value = 0;
    for (int i = 0; i < size; ++i)
        value = value << 8 | quint8(bytes[at + i]);
    return value;
}

// Twice each codec's own limit, so that only files that cannot be what they say are refused.
double tiffExpansionLimit(int compression)
{
    switch (compression) {
    case COMPRESSION_NONE:
        return 2;
    case COMPRESSION_PACKBITS:
        return 128;
    case COMPRESSION_LZW:
        return 2800;
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE:
        return 2100;
    case COMPRESSION_JPEG:
        return 4096;
    default:
        return 0;
    }
}

std::optional<Header> readPng(QFile& file)
{
    const QByteArray head = file.read(33);
    if (head.size() != 33 || !head.startsWith("\x89PNG\r\n\x1a\n") || head.mid(12, 4) != "IHDR")
        return std::nullopt;
    Header header;
    header.width = bigEndian(head, 16, 4);
    header.height = bigEndian(head, 20, 4);
    const int depth = quint8(head[24]);
    const int colorType = quint8(head[25]);
    const int channels = colorType == 2 ? 3 : colorType == 4 ? 2 : colorType == 6 ? 4 : 1;
    // Every row costs a filter byte and its samples; deflate gives at most 1,032 bytes for one.
    header.decodedBytes = double(header.height) * (1.0 + double(header.width) * channels * depth / 8.0);
    header.expansionLimit = 2100;
    return header;
}

std::optional<Header> readJpeg(QFile& file)
{
    if (file.read(2) != QByteArray("\xff\xd8", 2))
        return std::nullopt;
    for (int segments = 0; segments < 4096; ++segments) {
        const QByteArray marker = file.read(2);
        if (marker.size() != 2 || quint8(marker[0]) != 0xff)
            return std::nullopt;
        const int code = quint8(marker[1]);
        if (code == 0xff) {  // fill byte
            file.seek(file.pos() - 1);
            continue;
        }
        const QByteArray lengthBytes = file.read(2);
        if (lengthBytes.size() != 2 || bigEndian(lengthBytes, 0, 2) < 2)
            return std::nullopt;
        const qint64 next = file.pos() + bigEndian(lengthBytes, 0, 2) - 2;
        if (code >= 0xc0 && code <= 0xcf && code != 0xc4 && code != 0xc8 && code != 0xcc) {
            const QByteArray frame = file.read(6);
            if (frame.size() != 6)
                return std::nullopt;
            Header header;
            header.height = bigEndian(frame, 1, 2);
            header.width = bigEndian(frame, 3, 2);
            header.decodedBytes = double(header.width) * double(header.height) * quint8(frame[5]);
            // Only Huffman-coded frames have a known least cost per block; arithmetic coding may go below it.
            header.expansionLimit = code <= 0xc2 ? 4096 : 0;
            return header;
        }
        if (!file.seek(next))
            return std::nullopt;
    }
    return std::nullopt;
}

quint64 tiffNumber(const QByteArray& bytes, qsizetype at, int size, bool bigEndian)
{
    quint64 value = 0;
    for (int i = 0; i < size; ++i)
        value = value << 8 | quint8(bytes[at + (bigEndian ? i : size - 1 - i)]);
    return value;
}

quint64 tiffTypeSize(quint64 type)
{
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

// Whether the tags of the first directory that libtiff would read into memory (every one within the single
// allocation limit) hold at most MaxTiffTagData bytes together.
bool tiffTagDataWithinLimit(QFile& file)
{
    if (!file.seek(0))
        return false;
    const QByteArray header = file.read(16);
    if (header.size() < 8 || (!header.startsWith("II") && !header.startsWith("MM")))
        return false;
    const bool bigEndian = header.startsWith("MM");
    const quint64 version = tiffNumber(header, 2, 2, bigEndian);
    const bool big = version == 43;
    if ((!big && version != 42) || (big && (header.size() < 16 || tiffNumber(header, 4, 2, bigEndian) != 8)))
        return false;
    const quint64 directory = big ? tiffNumber(header, 8, 8, bigEndian) : tiffNumber(header, 4, 4, bigEndian);
    if (directory > quint64(file.size()) || !file.seek(qint64(directory)))
        return false;
    const int countSize = big ? 8 : 2;
    const QByteArray countBytes = file.read(countSize);
    if (countBytes.size() != countSize)
        return false;
    // libtiff itself refuses directories of more than 4,096 entries.
    const quint64 count = tiffNumber(countBytes, 0, countSize, bigEndian);
    if (count > 4096)
        return false;
    const int entrySize = big ? 20 : 12;
    const QByteArray entries = file.read(qint64(count) * entrySize);
    if (entries.size() != qsizetype(count) * entrySize)
        return false;
    quint64 total = 0;
    for (quint64 i = 0; i < count; ++i) {
        const qsizetype at = qsizetype(i) * entrySize;
        const quint64 tag = tiffNumber(entries, at, 2, bigEndian);
        const quint64 values = tiffNumber(entries, at + 4, big ? 8 : 4, bigEndian);
        // Strip and tile tables are widened to 64 bits in memory whatever their stored type.
        const bool table = tag == TIFFTAG_STRIPOFFSETS || tag == TIFFTAG_STRIPBYTECOUNTS || tag == TIFFTAG_TILEOFFSETS
            || tag == TIFFTAG_TILEBYTECOUNTS;
        const quint64 size = table ? 8 : tiffTypeSize(tiffNumber(entries, at + 2, 2, bigEndian));
        if (values > quint64(MaxTiffAllocation) / size)
            continue;  // more than one allocation may hold: libtiff leaves it unread (or fails the open)
        total += values * size;
        if (total > MaxTiffTagData)
            return false;
    }
    return true;
}

int silentTiffHandler(TIFF*, void*, const char*, const char*, va_list)
{
    // Warnings and errors of a hostile file are not the service's log's business.
    return 1;
}

// The first directory of the open file, read under the program's memory limits.
std::optional<Header> readTiff(QFile& file)
{
    if (!tiffTagDataWithinLimit(file))
        return std::nullopt;
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options)
        return std::nullopt;
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, MaxTiffAllocation);
    TIFFOpenOptionsSetErrorHandlerExtR(options, silentTiffHandler, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options, silentTiffHandler, nullptr);
    // The descriptor the limits were checked on (TIFFClose closes the copy), at the start, where libtiff reads the
    // header without seeking; no memory mapping.
    const int descriptor = ::fcntl(file.handle(), F_DUPFD_CLOEXEC, 0);
    TIFF* tiff = descriptor < 0 || ::lseek(descriptor, 0, SEEK_SET) != 0
        ? nullptr
        : TIFFFdOpenExt(descriptor, QFile::encodeName(file.fileName()).constData(), "rm", options);
    TIFFOpenOptionsFree(options);
    if (!tiff) {
        if (descriptor >= 0)
            ::close(descriptor);
        return std::nullopt;
    }
    uint32_t width = 0;
    uint32_t height = 0;
    uint16_t samples = 1;
    uint16_t bits = 1;
    uint16_t compression = COMPRESSION_NONE;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
    TIFFClose(tiff);
    Header header;
    header.width = width;
    header.height = height;
    header.decodedBytes = double(width) * double(height) * samples * bits / 8.0;
    header.expansionLimit = tiffExpansionLimit(compression);
    return header;
}

// The data checks: each decoder's errors and warnings of lost data leave its decode by longjmp from frames that
// hold no object with a destructor.

struct JpegCheck {
    jpeg_error_mgr errors;
    jpeg_progress_mgr progress;
    jmp_buf jump;
    const std::function<bool()>* stop = nullptr;
    unsigned componentsSeen = 0;
    bool lost = false;
    bool stopped = false;
};

JpegCheck& jpegCheckOf(j_common_ptr info)
{
    return *static_cast<JpegCheck*>(info->client_data);
}

[[noreturn]] void leaveJpegCheck(j_common_ptr info)
{
    longjmp(jpegCheckOf(info).jump, 1);
}

void dropJpegMessage(j_common_ptr) {}

// Coded bytes left over before the end-of-image marker that are an encoder's padding, not damage.
constexpr int maxJpegEndPadding = 2;

// Blocks missing or damaged; the data merely running out (a missing end marker) loses nothing by itself. Coded bytes
// left over once every block was decoded mean the decoder lost its way in damaged data, beyond a little padding.
bool jpegWarningLosesData(const jpeg_error_mgr& error)
{
    const int code = error.msg_code;
    if (code == JWRN_EXTRANEOUS_DATA)
        return !(error.msg_parm.i[1] == 0xd9 && error.msg_parm.i[0] <= maxJpegEndPadding);
    return code == JWRN_HIT_MARKER || code == JWRN_HUFF_BAD_CODE || code == JWRN_ARITH_BAD_CODE
        || code == JWRN_MUST_RESYNC;
}

void judgeJpegWarning(j_common_ptr info, int level)
{
    if (level < 0 && jpegWarningLosesData(*info->err)) {
        jpegCheckOf(info).lost = true;
        longjmp(jpegCheckOf(info).jump, 1);
    }
}

void followJpegScans(j_common_ptr common)
{
    JpegCheck& check = jpegCheckOf(common);
    if (check.stop && *check.stop && (*check.stop)()) {
        check.stopped = true;
        longjmp(check.jump, 1);
    }
    const auto* info = reinterpret_cast<const jpeg_decompress_struct*>(common);
    for (int i = 0; i < info->comps_in_scan && i < MAX_COMPS_IN_SCAN; ++i) {
        if (info->cur_comp_info[i])
            check.componentsSeen |= 1u << (info->cur_comp_info[i]->component_index & 31);
    }
}

// Every progressive coefficient refined to its last bit, every sequential component carried by a scan.
bool jpegScansComplete(const jpeg_decompress_struct& info, unsigned componentsSeen)
{
    for (int component = 0; component < info.num_components && component < 32; ++component) {
        if (info.progressive_mode) {
            if (!info.coef_bits)
                return false;
            for (int k = 0; k < DCTSIZE2; ++k) {
                if (info.coef_bits[component][k] != 0)
                    return false;
            }
        } else if (!(componentsSeen & (1u << component))) {
            return false;
        }
    }
    return true;
}

bool decodeJpegToEnd(jpeg_decompress_struct& info, JpegCheck& check, FILE* file, std::vector<JSAMPLE>& row)
{
    if (setjmp(check.jump))
        return false;
    jpeg_create_decompress(&info);
    info.client_data = &check;
    info.progress = &check.progress;
    jpeg_stdio_src(&info, file);
    if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK)
        return false;
    info.scale_num = 1;
    info.scale_denom = 8;
    info.dct_method = JDCT_IFAST;
    info.do_fancy_upsampling = FALSE;
    if (!jpeg_start_decompress(&info))
        return false;
    row.resize(size_t(info.output_width) * size_t(info.output_components));
    while (info.output_scanline < info.output_height) {
        JSAMPROW rows[] = { row.data() };
        if (jpeg_read_scanlines(&info, rows, 1) != 1)
            return false;
    }
    // Before jpeg_finish_decompress, which frees libjpeg's record of the scans.
    const bool complete = jpegScansComplete(info, check.componentsSeen);
    jpeg_finish_decompress(&info);
    return complete;
}

// 1 whole, 0 damaged, -1 stopped.
int jpegDataWhole(const QString& path, const std::function<bool()>& stop)
{
    FILE* file = std::fopen(QFile::encodeName(path).constData(), "rb");
    if (!file)
        return 0;
    jpeg_decompress_struct info {};
    JpegCheck check;
    check.stop = &stop;
    info.err = jpeg_std_error(&check.errors);
    check.errors.error_exit = leaveJpegCheck;
    check.errors.emit_message = judgeJpegWarning;
    check.errors.output_message = dropJpegMessage;
    check.progress.progress_monitor = followJpegScans;
    info.client_data = &check;
    std::vector<JSAMPLE> row;
    const bool whole = decodeJpegToEnd(info, check, file, row);
    jpeg_destroy_decompress(&info);
    std::fclose(file);
    return check.stopped ? -1 : whole ? 1 : 0;
}

struct PngCheck {
    jmp_buf jump;
};

[[noreturn]] void leavePngCheck(png_structp png, png_const_charp)
{
    longjmp(static_cast<PngCheck*>(png_get_error_ptr(png))->jump, 1);
}

void dropPngWarning(png_structp, png_const_charp) {}

bool decodePngToEnd(png_structp png, png_infop info, PngCheck& check, FILE* file, std::vector<png_byte>& row,
                    const std::function<bool()>& stop, bool& stopped)
{
    if (setjmp(check.jump))
        return false;
    png_init_io(png, file);
    // What libpng would otherwise pass with a warning (a short or overlong stream) is an error here, and so is a
    // failed checksum of any chunk the image needs.
    png_set_benign_errors(png, 0);
    png_set_crc_action(png, PNG_CRC_ERROR_QUIT, PNG_CRC_WARN_DISCARD);
    png_read_info(png, info);
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    row.resize(png_get_rowbytes(png, info));
    const png_uint_32 height = png_get_image_height(png, info);
    for (int pass = 0; pass < passes; ++pass) {
        for (png_uint_32 y = 0; y < height; ++y) {
            if (stop && (y & 255) == 0 && stop()) {
                stopped = true;
                return false;
            }
            png_read_row(png, row.data(), nullptr);
        }
    }
    png_read_end(png, nullptr);
    return true;
}

int pngDataWhole(const QString& path, const std::function<bool()>& stop)
{
    FILE* file = std::fopen(QFile::encodeName(path).constData(), "rb");
    if (!file)
        return 0;
    PngCheck check;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &check, leavePngCheck, dropPngWarning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    bool whole = false;
    bool stopped = false;
    std::vector<png_byte> row;
    if (info)
        whole = decodePngToEnd(png, info, check, file, row, stop, stopped);
    png_destroy_read_struct(png ? &png : nullptr, info ? &info : nullptr, nullptr);
    std::fclose(file);
    return stopped ? -1 : whole ? 1 : 0;
}

int tiffDataWhole(const QString& path, const std::function<bool()>& stop)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || !tiffTagDataWithinLimit(file))
        return 0;
    const qint64 fileBytes = file.size();
    file.close();
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options)
        return 0;
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, MaxTiffAllocation);
    TIFFOpenOptionsSetErrorHandlerExtR(options, silentTiffHandler, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options, silentTiffHandler, nullptr);
    TIFF* tiff = TIFFOpenExt(QFile::encodeName(path).constData(), "rm", options);
    TIFFOpenOptionsFree(options);
    if (!tiff)
        return 0;
    const bool tiled = TIFFIsTiled(tiff);
    const quint64 count = tiled ? TIFFNumberOfTiles(tiff) : TIFFNumberOfStrips(tiff);
    const tmsize_t blockBytes = tiled ? TIFFTileSize(tiff) : TIFFStripSize(tiff);
    uint64_t* offsets = nullptr;
    uint64_t* byteCounts = nullptr;
    uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
    int result = count > 0 && blockBytes > 0 && blockBytes <= MaxTiffAllocation
            && TIFFGetField(tiff, tiled ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS, &offsets)
            && TIFFGetField(tiff, tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, &byteCounts) && offsets
            && byteCounts
        ? 1
        : 0;
    // Blocks past the end of the file are missing; uncompressed blocks that share bytes lack their own data.
    std::vector<std::pair<quint64, quint64>> ranges;
    for (quint64 i = 0; result == 1 && i < count; ++i) {
        if (offsets[i] > quint64(fileBytes) || byteCounts[i] > quint64(fileBytes) - offsets[i])
            result = 0;
        else if (compression == COMPRESSION_NONE && byteCounts[i] > 0)
            ranges.emplace_back(offsets[i], offsets[i] + byteCounts[i]);
    }
    std::sort(ranges.begin(), ranges.end());
    for (size_t i = 1; result == 1 && i < ranges.size(); ++i) {
        if (ranges[i].first < ranges[i - 1].second)
            result = 0;
    }
    // Every block decodes: a codec's error (a broken LZW or Deflate stream, a short read) means lost rows.
    std::vector<char> block(result == 1 ? size_t(blockBytes) : 0);
    for (quint64 i = 0; result == 1 && i < count; ++i) {
        if (stop && stop()) {
            result = -1;
            break;
        }
        const tmsize_t got = tiled ? TIFFReadEncodedTile(tiff, uint32_t(i), block.data(), blockBytes)
                                   : TIFFReadEncodedStrip(tiff, uint32_t(i), block.data(), blockBytes);
        if (got < 0)
            result = 0;
    }
    TIFFClose(tiff);
    return result;
}

}  // namespace

QString checkCloudInputData(const QString& path, const QString& coder, const std::function<bool()>& stop)
{
    int whole = 1;
    if (coder == QLatin1String("JPEG"))
        whole = jpegDataWhole(path, stop);
    else if (coder == QLatin1String("PNG"))
        whole = pngDataWhole(path, stop);
    else if (coder == QLatin1String("TIFF"))
        whole = tiffDataWhole(path, stop);
    if (whole != 0)
        return {};
    if (coder == QLatin1String("JPEG"))
        return text("JPEG 的图像数据中途缺失或损坏，文件可能不完整或已损坏；云端未处理，请上传完整的原图");
    return text("%1 的图像数据缺失或损坏，文件可能不完整或已损坏；云端未处理，请上传完整的原图").arg(coder);
}

CloudInputCheck checkCloudInput(const QString& path, const QString& coder)
{
    CloudInputCheck check;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        check.refusal = text("图片文件无法读取，请重新上传");
        return check;
    }
    const qint64 fileBytes = file.size();
    std::optional<Header> header;
    if (coder == QLatin1String("PNG"))
        header = readPng(file);
    else if (coder == QLatin1String("JPEG"))
        header = readJpeg(file);
    else if (coder == QLatin1String("TIFF"))
        header = readTiff(file);
    if (!header || header->width == 0 || header->height == 0) {
        check.refusal = text("图片文件头无法识别，文件可能已损坏或与扩展名不符");
        return check;
    }
    if (header->width <= quint64(MaxCloudImageSide) && header->height <= quint64(MaxCloudImageSide))
        check.declaredSize = QSize(int(header->width), int(header->height));
    if (header->width > quint64(MaxCloudImageSide) || header->height > quint64(MaxCloudImageSide)) {
        check.refusal = text("图片宽或高超过 16384 像素，云端处理不接受");
        return check;
    }
    if (header->width * header->height > quint64(MaxCloudImagePixels)) {
        check.refusal = text("图片超过 6400 万像素，云端处理不接受");
        return check;
    }
    if (header->expansionLimit > 0 && header->decodedBytes > CheapDecodedBytes
        && header->decodedBytes > double(fileBytes) * header->expansionLimit)
        check.refusal = text("文件声明的像素远超其数据所能容纳的量，文件可能已损坏；为避免耗尽内存和磁盘未处理。");
    return check;
}

}  // namespace zoravi::service
