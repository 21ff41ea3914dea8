/*
 * Builds one board as a TIFF from top to bottom, holding a single output row at a time. The
 * placements are checked and turned into page items first, with repeated prints sharing a sampler.
 * Every row then starts as blank paper, receives the samples of the prints crossing it, gets the
 * captions on top and is written out. Colour conversion happens per print, so sources with
 * different channel counts can meet on one page. The cancel flag is looked at once per row, and a
 * failing step ends the page with an error text.
 */
#include "tools/fabric_board_page_writer.h"

#include "imaging/tiff_layout.h"
#include "tools/fabric_board_captions.h"
#include "tools/fabric_board_color_transform.h"
#include "tools/fabric_board_pattern_sampler.h"

#include <QFileInfo>

#include <tiffio.h>

#include <algorithm>
#include <map>
#include <tuple>

#include <unistd.h>

namespace zoravi {

namespace {

// Lays a straight-alpha caption row over the page row; CMYK pages take the caption's colour as simple inks.
void blendCaptionRow(const BoardCaption& caption, int y, int pageWidth, int channels, uint8_t* row)
{
    // The caller passes only rows the caption covers, so captionY lies within the image. Reading
    // the line as QRgb relies on a 32-bit image with alpha not premultiplied.
    const int captionY = y - caption.position.y();
    const auto* pixels = reinterpret_cast<const QRgb*>(caption.image.constScanLine(captionY));
    // A caption may stick out on either side of the page; only the columns inside it are touched.
    const int from = std::max(caption.position.x(), 0);
    const int to = std::min(pageWidth, caption.position.x() + caption.image.width());
    for (int x = from; x < to; ++x) {
        const QRgb pixel = pixels[x - caption.position.x()];
        const int alpha = qAlpha(pixel);
        if (alpha <= 0)
            continue;
        uint8_t* d = row + qint64(x) * channels;
        // Adding 127 rounds to the nearest value: page 200 under ink 0 at alpha 128 gives (25400 +
        // 127) / 255 = 100, where plain division would give 99.
        auto mix = [alpha](int page, int ink) { return uint8_t((page * (255 - alpha) + ink * alpha + 127) / 255); };
        if (channels == 3) {
            d[0] = mix(d[0], qRed(pixel));
            d[1] = mix(d[1], qGreen(pixel));
            d[2] = mix(d[2], qBlue(pixel));
        } else {
            // The strongest channel sets the black ink and the others are measured against it.
            // White gives no ink at all, black gives only K 255, and (255, 128, 0) gives C 0, M
            // 127, Y 255, K 0.
            const int m = std::max({ qRed(pixel), qGreen(pixel), qBlue(pixel) });
            d[0] = mix(d[0], m - qRed(pixel));
            d[1] = mix(d[1], m - qGreen(pixel));
            d[2] = mix(d[2], m - qBlue(pixel));
            d[3] = mix(d[3], 255 - m);
        }
    }
}

}  // namespace

QString writeFabricBoardPage(const QString& path, QSize pageSize, double dpiX, double dpiY, int photometric,
                             int channels, const std::vector<FabricBoardSource>& sources,
                             const std::vector<FabricBoardPlacement>& placements, const QByteArray& iccProfile,
                             bool captions, const std::atomic<bool>* cancel, const FabricBoardProgress& progress,
                             int pageIndex, int pageCount)
{
    if (placements.empty())
        return QStringLiteral("打板页面没有可写入的图案");
    // Checked before the file is created, so bad input leaves nothing on the disk and the sources
    // can be indexed freely below.
    for (const FabricBoardPlacement& placement : placements) {
        if (placement.sourceIndex < 0 || size_t(placement.sourceIndex) >= sources.size())
            return QStringLiteral("打板页面没有可写入的图案");
    }

    tiff_detail::TiffHandle tiff(tiff_detail::openQuietTiff(path, "w"));
    if (!tiff)
        return QStringLiteral("无法创建临时 TIFF 文件");
    const int width = pageSize.width();
    const int height = pageSize.height();
    TIFFSetField(tiff.get(), TIFFTAG_IMAGEWIDTH, uint32_t(width));
    TIFFSetField(tiff.get(), TIFFTAG_IMAGELENGTH, uint32_t(height));
    TIFFSetField(tiff.get(), TIFFTAG_BITSPERSAMPLE, uint16_t(8));
    TIFFSetField(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, uint16_t(channels));
    TIFFSetField(tiff.get(), TIFFTAG_PLANARCONFIG, uint16_t(PLANARCONFIG_CONTIG));
    TIFFSetField(tiff.get(), TIFFTAG_PHOTOMETRIC, uint16_t(photometric));
    TIFFSetField(tiff.get(), TIFFTAG_ORIENTATION, uint16_t(ORIENTATION_TOPLEFT));
    TIFFSetField(tiff.get(), TIFFTAG_COMPRESSION, uint16_t(COMPRESSION_NONE));
    // libtiff derives the default strip size from the length of a row, so width, sample count and
    // bit depth have to be set before this line.
    TIFFSetField(tiff.get(), TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tiff.get(), 0));
    TIFFSetField(tiff.get(), TIFFTAG_RESOLUTIONUNIT, uint16_t(RESUNIT_INCH));
    TIFFSetField(tiff.get(), TIFFTAG_XRESOLUTION, float(dpiX));
    TIFFSetField(tiff.get(), TIFFTAG_YRESOLUTION, float(dpiY));
    if (photometric == PHOTOMETRIC_SEPARATED)
        TIFFSetField(tiff.get(), TIFFTAG_INKSET, uint16_t(INKSET_CMYK));
    if (!iccProfile.isEmpty())
        TIFFSetField(tiff.get(), TIFFTAG_ICCPROFILE, uint32_t(iccProfile.size()), iccProfile.constData());

    std::vector<BoardPageItem> items;
    std::map<std::tuple<int, int, int, bool>, std::shared_ptr<FabricBoardPatternSampler>> samplers;
    for (const FabricBoardPlacement& placement : placements) {
        const FabricBoardSource& source = sources[size_t(placement.sourceIndex)];
        // Position is not part of the key because samplers are asked for rows and columns relative
        // to the print's own corner. Equal prints of one source therefore share a sampler wherever
        // they lie; the lookup adds a null entry on first use, filled just below.
        auto& sampler = samplers[{ placement.sourceIndex, placement.width, placement.height, placement.rotated }];
        if (!sampler)
            sampler = std::make_shared<FabricBoardPatternSampler>(source, placement, dpiX, dpiY);
        items.push_back({ placement.sourceIndex, placementTargetRect(source, placement), sampler });
    }
    const std::vector<BoardCaption> boardCaptions =
        captions ? renderBoardCaptions(sources, placements) : std::vector<BoardCaption>();

    const QString progressText = QStringLiteral("正在生成第 %1/%2 张 TIFF").arg(pageIndex + 1).arg(pageCount);
    const qint64 totalRows = qint64(height) * pageCount;
    std::vector<uint8_t> row(size_t(qint64(width) * channels));
    std::vector<uint8_t> scratch;
    for (int y = 0; y < height; ++y) {
        if (cancel && cancel->load())
            return QStringLiteral("已取消");
        // Blank paper is no ink on a CMYK page and full light on an RGB one.
        std::fill(row.begin(), row.end(), uint8_t(photometric == PHOTOMETRIC_SEPARATED ? 0 : 255));

        for (const BoardPageItem& item : items) {
            // QRect's bottom() and right() are the last pixels inside, hence the > here and the +
            // 1 for x1 below.
            if (y < item.target.top() || y > item.target.bottom())
                continue;
            // The target may reach past the page. With left at -5, x0 is 0 and the sampler is
            // asked to start at its column 5.
            const int x0 = std::max(item.target.left(), 0);
            const int x1 = std::min(width, item.target.right() + 1);
            const int count = x1 - x0;
            if (count <= 0)
                continue;
            const FabricBoardSource& source = sources[size_t(item.sourceIndex)];
            uint8_t* destination = row.data() + qint64(x0) * channels;
            // Untransformed samples go straight into the row, so a source with 4 channels on a
            // 3-channel page would shift its colours and could write past the end of the row.
            if (!source.colorTransform && source.channels != channels)
                return QStringLiteral("源图像的颜色通道无法匹配输出格式：%1").arg(QFileInfo(source.path).fileName());
            // Without a transform the sampler writes straight into the row.
            uint8_t* samples = destination;
            if (source.colorTransform) {
                // Sized by the source's channels, not the page's, since the transform may turn 3
                // channels into 4 or the reverse.
                scratch.resize(size_t(count) * size_t(source.channels));
                samples = scratch.data();
            }
            if (!item.sampler->readRow(y - item.target.top(), x0 - item.target.left(), count, samples))
                return QStringLiteral("读取源图像行数据失败：%1").arg(QFileInfo(source.path).fileName());
            if (source.colorTransform)
                convertFabricBoardPixels(source.colorTransform, scratch.data(), destination, count);
        }

        // Drawn after all prints of the row, so that no neighbouring print can cover a caption.
        for (const BoardCaption& caption : boardCaptions) {
            if (y >= caption.position.y() && y < caption.position.y() + caption.image.height())
                blendCaptionRow(caption, y, width, channels, row.data());
        }

        if (TIFFWriteScanline(tiff.get(), row.data(), uint32_t(y), 0) < 0)
            return QStringLiteral("写入 TIFF 行数据失败");
        if (progress && (y % 128 == 0 || y == height - 1)) {
            // Rows of the earlier pages count as done: with 2 pages of 1000 rows, the first row of
            // the second page gives 1001 of 2000, or 50 percent, and its last row gives 100.
            const qint64 done = qint64(y) + qint64(height) * pageIndex + 1;
            progress(int(done * 100 / totalRows), progressText);
        }
    }
    // On the disk before it is renamed into place: a crash must never leave a named board with lost rows.
    if (!TIFFFlush(tiff.get()) || ::fsync(TIFFFileno(tiff.get())) != 0)
        return QStringLiteral("写入 TIFF 文件失败");
    return {};
}

}  // namespace zoravi
