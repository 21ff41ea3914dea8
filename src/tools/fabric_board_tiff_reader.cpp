/*
 * Checks a TIFF source tag by tag and sets up the input for row reading, or returns the reason for
 * refusing it. The first libtiff handle serves only for the tags; it is closed before a second one
 * is opened for the block reader that delivers the pixels. Orientations 1 to 4 give that reader to
 * the input, while 5 to 8 are decoded at once into a mapped pixel file. The input's fields are
 * filled along the way, so after an error some of them may already describe the refused file.
 */
#include "tools/fabric_board_tiff_reader.h"

#include "imaging/magick_input_check.h"
#include "imaging/tiff_block_reader.h"
#include "imaging/tiff_layout.h"
#include "imaging/tiff_region_render.h"
#include "tools/fabric_board_input.h"

#include <QDir>
#include <QFileInfo>

#include <tiffio.h>

#include <cmath>

namespace zoravi {

namespace {

using namespace tiff_detail;

constexpr qint64 maxBoardTagData = 268'435'456;

// Returns 0 for a resolution that is unusable: NaN, infinite, zero, negative, or with a unit whose
// factor is 0.
double resolutionInInch(float value, double factor)
{
    return std::isfinite(value) && value > 0 ? double(value) * factor : 0;
}

// What about the stored samples keeps the block reader from reading them, for the designer; empty when nothing.
QString sampleFormatProblem(TIFF* tiff)
{
    uint16_t bits = 0;
    uint16_t planar = 0;
    uint16_t format = 0;
    // The defaulted getters supply the TIFF default for an absent tag: a missing bit depth reads
    // as 1 and is refused, a missing sample format reads as unsigned integers and passes.
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &format);
    if (bits != 8 && bits != 16)
        return QStringLiteral("每通道 %1 位").arg(bits);
    if (format != SAMPLEFORMAT_UINT)
        return QStringLiteral("浮点或有符号的像素值");
    if (planar != PLANARCONFIG_CONTIG)
        return QStringLiteral("各通道分开存放（逐通道平面）");
    return {};
}

// Orientations 5 to 8 turn rows into columns: the picture is copied into a pixel file, row by row of the file.
bool copyTransposed(FabricBoardInput& input, TiffBlockReader& reader, const QString& folder)
{
    const TiffLayout& layout = reader.layout();
    const int storedWidth = layout.size.width();
    const int storedHeight = layout.size.height();
    const int channels = input.channels;
    auto pixels = std::make_unique<MappedPixelFile>(folder, QStringLiteral("pixels-XXXXXX"));
    // The pixel file holds the picture as shown, at 8 bits per channel, and must have its full
    // size before the loop, because the writes are spread over all of it.
    const qint64 size = input.rowBytes() * input.height;
    if (!pixels->isOpen() || size <= 0 || !pixels->resize(size) || !pixels->map(size))
        return false;
    uint8_t* out = pixels->data();
    const int sampleBytes = layout.bytesPerSample();
    // One stored row at the file's own depth; the row buffer below holds the same pixels at 8
    // bits.
    std::vector<uint8_t> stored(size_t(storedWidth) * size_t(channels) * size_t(sampleBytes));
    std::vector<uint8_t> row(size_t(storedWidth) * size_t(channels));
    for (int y = 0; y < storedHeight; ++y) {
        if (!reader.readRow(y, 0, storedWidth, stored.data()))
            return false;
        if (sampleBytes == 2)
            reduceTo8Bits(reinterpret_cast<const quint16*>(stored.data()), row.data(), qsizetype(row.size()));
        else
            row.assign(stored.begin(), stored.end());
        for (int x = 0; x < storedWidth; ++x) {
            // Stored (x, y) lands at picture column X of picture row Y.
            const int X = input.orientation == 5 || input.orientation == 8 ? y : storedHeight - 1 - y;
            // Orientation 6 with 4 by 3 stored pixels makes a 3 by 4 picture: stored (0, 0) gets X
            // = 2 and Y = 0, the top right corner, and stored (3, 2) gets X = 0 and Y = 3, the
            // bottom left.
            const int Y = input.orientation == 5 || input.orientation == 6 ? x : storedWidth - 1 - x;
            // Each stored row fills one column of the picture, so successive pixels land a whole
            // picture row apart.
            std::copy_n(row.data() + qint64(x) * channels, channels,
                        out + (qint64(Y) * input.width + X) * channels);
        }
    }
    if (!pixels->flush())
        return false;
    // The input takes over the pixel file only once it is complete; on the earlier returns it is
    // destroyed here.
    input.setMappedPixels(std::move(pixels));
    return true;
}

}  // namespace

QString openFabricBoardTiff(FabricBoardInput& input, const QString& pixelFolder)
{
    const QString name = QFileInfo(input.path).fileName();
    // Drops the reader of an earlier open, so a failure below cannot leave the input reading the
    // old file.
    input.setTiffReader(nullptr);

    // libtiff 4.5 has no cumulative allocation limit: the first directory's tag data is measured beforehand.
    TiffHandle tiff = openTiff(input.path, maxBoardTagData);
    if (!tiff)
        return QStringLiteral("无法打开 TIFF：%1").arg(name);

    uint32_t width = 0;
    uint32_t height = 0;
    TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height);
    // A missing tag leaves 0, and a value above 2147483647 turns negative in the cast; both are
    // refused.
    if (qint32(width) <= 0 || qint32(height) <= 0)
        return QStringLiteral("TIFF 尺寸无效或无法表示：%1").arg(name);

    uint16_t samples = 0;
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
    input.photometric = 0;
    TIFFGetField(tiff.get(), TIFFTAG_PHOTOMETRIC, &input.photometric);
    const bool rgb = samples == 3 && input.photometric == PHOTOMETRIC_RGB;
    // Separated images may carry more than four samples, whereas RGB must have exactly three,
    // which refuses RGB with an alpha channel.
    const bool cmyk = samples >= 4 && input.photometric == PHOTOMETRIC_SEPARATED;
    if (!rgb && !cmyk) {
        return QStringLiteral("%1 不是 RGB 或 CMYK 图像（例如灰度、索引色或带透明通道），无法用于米样打板；"
                              "请在 Photoshop 中转为 RGB 或 CMYK、去掉透明通道后另存为 TIFF。")
            .arg(name);
    }
    if (cmyk) {
        uint16_t inkSet = 0;
        TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_INKSET, &inkSet);
        if (inkSet != INKSET_CMYK)
            return QStringLiteral("暂不支持非 CMYK 分色 TIFF：%1").arg(name);
    }
    if (const QString problem = sampleFormatProblem(tiff.get()); !problem.isEmpty()) {
        return QStringLiteral("%1 的像素格式（%2）无法用于米样打板；请在 Photoshop 中另存为 8 位或 16 位、"
                              "像素交错存储的 TIFF。")
            .arg(name, problem);
    }
    uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_COMPRESSION, &compression);
    // The compression must be on the allowed list and its codec must also be built into the
    // libtiff in use.
    if (!isAllowedCompression(compression) || !TIFFIsCODECConfigured(compression)) {
        return QStringLiteral("%1 使用的压缩方式（如 JPEG）无法用于米样打板；请另存为不压缩、LZW 或 ZIP 压缩的 "
                              "TIFF。")
            .arg(name);
    }
    // The preview's checks of declared size against the bytes that hold it, before anything is decoded.
    if (const QString refusal = tiffDecodeRefusal(tiff.get(), QFileInfo(input.path).size()); !refusal.isEmpty())
        return QStringLiteral("无法读取 %1：%2").arg(name, refusal);

    uint32_t iccBytes = 0;
    void* iccData = nullptr;
    input.iccProfile.clear();
    if (TIFFGetField(tiff.get(), TIFFTAG_ICCPROFILE, &iccBytes, &iccData)) {
        if (!iccData || iccBytes < 1 || iccBytes > maxBoardIccBytes)
            return QStringLiteral("TIFF ICC 配置无效：%1").arg(name);
        // Copied, because libtiff owns the tag's memory and frees it when the handle is closed
        // below.
        input.iccProfile = QByteArray(static_cast<const char*>(iccData), qsizetype(iccBytes));
    }

    TiffLayout layout;
    if (!readTiffPixelLayout(tiff.get(), &layout)) {
        return QStringLiteral("无法读取 %1：TIFF 的分块布局无法使用，文件可能已损坏；请在 Photoshop 中重新另存为 TIFF。")
            .arg(name);
    }

    uint16_t resolutionUnit = 0;
    float xResolution = 0;
    float yResolution = 0;
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_RESOLUTIONUNIT, &resolutionUnit);
    TIFFGetField(tiff.get(), TIFFTAG_XRESOLUTION, &xResolution);
    TIFFGetField(tiff.get(), TIFFTAG_YRESOLUTION, &yResolution);
    // Dots per centimetre times 2.54 are dots per inch: 118.11 becomes 300. A file without a real
    // unit gets factor 0, so its numbers are ignored.
    const double factor = resolutionUnit == RESUNIT_INCH ? 1.0 : resolutionUnit == RESUNIT_CENTIMETER ? 2.54 : 0.0;
    const double x = resolutionInInch(xResolution, factor);
    const double y = resolutionInInch(yResolution, factor);
    // An axis without a usable value borrows the other's; when neither has one, both become 300.
    input.dpiX = x > 0 ? x : y;
    input.dpiY = y > 0 ? y : x;
    if (input.dpiX <= 0 || input.dpiY <= 0)
        input.dpiX = input.dpiY = 300;

    // Orientations from LEFTTOP (5) upwards exchange the sides: 4000 by 3000 stored pixels are
    // shown as 3000 by 4000. The resolutions belong to the stored axes and are swapped further
    // down for the same reason.
    const bool transposed = layout.orientation >= ORIENTATION_LEFTTOP;
    input.orientation = layout.orientation;
    input.width = transposed ? layout.size.height() : layout.size.width();
    input.height = transposed ? layout.size.width() : layout.size.height();
    input.channels = layout.channels;
    // Rows come as the reader's own pixels: CMYK keeps its four inks, extra samples are dropped.
    input.rowSlotA.assign(size_t(input.rowBytes()), 0);
    input.rowSlotB.assign(size_t(input.rowBytes()), 0);
    if (transposed)
        std::swap(input.dpiX, input.dpiY);

    tiff.reset();
    TiffHandle reading = openTiffFor(input.path, layout);
    if (!reading)
        return QStringLiteral("无法打开 TIFF：%1").arg(name);
    // Rows are read in order, two at a time: the blocks of one row across the image are all a reader needs to
    // hold, whatever the number of sources on the board.
    auto reader = std::make_unique<TiffBlockReader>(std::move(reading), layout, input.path, 0);
    if (transposed) {
        const QString folder = pixelFolder.isEmpty() ? QDir::tempPath() : pixelFolder;
        // Reads the whole image now. The reader is released on return, and the input works from
        // the mapped pixels alone.
        if (!copyTransposed(input, *reader, folder))
            return QStringLiteral("无法读取 %1 的像素（文件可能已损坏或磁盘空间不足）。").arg(name);
        return {};
    }
    input.setTiffReader(std::move(reader));
    return {};
}

}  // namespace zoravi
