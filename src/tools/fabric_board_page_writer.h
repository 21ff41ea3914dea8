// Writes one fabric board as a single-page uncompressed 8-bit RGB or CMYK TIFF, row by row: each row is sampled
// from the prints it crosses, converted into the board's colour, overlaid with the captions and handed to libtiff,
// so the board is never held in memory.
#pragma once

#include "tools/fabric_board_input.h"
#include "tools/fabric_board_layout.h"

#include <QByteArray>
#include <QRect>
#include <QSize>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

namespace zoravi {

class FabricBoardPatternSampler;

// One print of the page: its source, the board pixels it covers and the sampler producing them.
struct BoardPageItem {
    qint32 sourceIndex = 0;
    QRect target;
    std::shared_ptr<FabricBoardPatternSampler> sampler;
};

using FabricBoardProgress = std::function<void(int, const QString&)>;

// Returns an error text, empty on success, exactly "已取消" when the cancel flag stopped it. Progress runs over the
// whole run (pageIndex of pageCount pages), every 128 rows and at the last row.
QString writeFabricBoardPage(const QString& path, QSize pageSize, double dpiX, double dpiY, int photometric,
                             int channels, const std::vector<FabricBoardSource>& sources,
                             const std::vector<FabricBoardPlacement>& placements, const QByteArray& iccProfile,
                             bool captions, const std::atomic<bool>* cancel, const FabricBoardProgress& progress,
                             int pageIndex, int pageCount);

}  // namespace zoravi
