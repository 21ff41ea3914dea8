#include "tools/fabric_board_tiff_reader.h"

#include "imaging/tiff_layout.h"
#include "tools/fabric_board_input.h"

#include <QFile>
#include <QFileInfo>

#include <tiffio.h>

#include <cmath>

namespace zoravi {

namespace {

constexpr qint64 maxSingleAllocation = 134'217'728;
constexpr qint64 maxCumulatedAllocation = 268'435'456;
constexpr uint64_t maxScanlineBytes = 536'870'912;

double resolutionInInch(float value, double factor)
{
    return std::isfinite(value) && value > 0 ? double(value) * factor : 0;
}

}  // namespace

QString openFabricBoardTiff(FabricBoardInput& input)
{
    const QString name = QFileInfo(input.path).fileName();

    // libtiff 4.5 has no cumulative allocation limit: the first directory's tag data is measured beforehand.
    // "m": read through read(), not a mapping that a truncating writer could turn into SIGBUS.
    TIFF* tiff = tiff_detail::tiffTagDataWithinLimit(input.path, maxCumulatedAllocation)
        ? tiff_detail::openQuietTiff(input.path, "rm", maxSingleAllocation)
        : nullptr;
    input.setTiff(tiff);
    if (!tiff)
        return QStringLiteral("无法打开 TIFF：%1").arg(name);

    uint32_t width = 0;
    uint32_t height = 0;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
    if (qint32(width) <= 0 || qint32(height) <= 0)
        return QStringLiteral("TIFF 尺寸无效或无法表示：%1").arg(name);

    uint16_t bitsPerSample = 0;
    uint16_t samplesPerPixel = 0;
    uint16_t planarConfig = 0;
    uint16_t orientation = 0;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bitsPerSample);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samplesPerPixel);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planarConfig);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_ORIENTATION, &orientation);
    if (bitsPerSample != 8 || planarConfig != PLANARCONFIG_CONTIG || orientation != ORIENTATION_TOPLEFT
        || TIFFIsTiled(tiff))
        return QStringLiteral("当前仅支持 8 位、逐行排列且方向已校正的 TIFF：%1").arg(name);
    input.width = qint32(width);
    input.height = qint32(height);
    input.channels = samplesPerPixel;

    TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &input.photometric);
    const bool rgb = input.channels == 3 && input.photometric == PHOTOMETRIC_RGB;
    const bool cmyk = input.channels == 4 && input.photometric == PHOTOMETRIC_SEPARATED;
    if (!rgb && !cmyk)
        return QStringLiteral("当前支持 RGB 或 CMYK 8 位 TIFF：%1").arg(name);
    if (cmyk) {
        uint16_t inkSet = 0;
        TIFFGetFieldDefaulted(tiff, TIFFTAG_INKSET, &inkSet);
        if (inkSet != INKSET_CMYK)
            return QStringLiteral("暂不支持非 CMYK 分色 TIFF：%1").arg(name);
    }

    uint16_t resolutionUnit = 0;
    float xResolution = 0;
    float yResolution = 0;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_RESOLUTIONUNIT, &resolutionUnit);
    TIFFGetField(tiff, TIFFTAG_XRESOLUTION, &xResolution);
    TIFFGetField(tiff, TIFFTAG_YRESOLUTION, &yResolution);

    uint32_t iccBytes = 0;
    void* iccData = nullptr;
    if (TIFFGetField(tiff, TIFFTAG_ICCPROFILE, &iccBytes, &iccData)) {
        if (!iccData || iccBytes < 1 || iccBytes > maxBoardIccBytes)
            return QStringLiteral("TIFF ICC 配置无效：%1").arg(name);
        input.iccProfile = QByteArray(static_cast<const char*>(iccData), qsizetype(iccBytes));
    }

    const double factor = resolutionUnit == RESUNIT_INCH ? 1.0 : resolutionUnit == RESUNIT_CENTIMETER ? 2.54 : 0.0;
    const double x = resolutionInInch(xResolution, factor);
    const double y = resolutionInInch(yResolution, factor);
    input.dpiX = x > 0 ? x : y;
    input.dpiY = y > 0 ? y : x;
    if (input.dpiX <= 0 || input.dpiY <= 0)
        input.dpiX = input.dpiY = 300;

    const uint64_t scanline = TIFFScanlineSize64(tiff);
    if (scanline < uint64_t(input.rowBytes()) || scanline > maxScanlineBytes)
        return QStringLiteral("TIFF 行数据格式无效：%1").arg(name);
    input.rowSlotA.assign(size_t(scanline), 0);
    input.rowSlotB.assign(size_t(scanline), 0);

    uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
    input.sequentialStrips = compression != COMPRESSION_NONE;
    input.decodable = tiff_detail::isAllowedCompression(compression);

    uint32_t rowsPerStrip = 0;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
    input.rowsPerStrip = rowsPerStrip;
    if (rowsPerStrip == 0)
        return QStringLiteral("TIFF 条带行数无效。");
    return {};
}

}  // namespace zoravi
