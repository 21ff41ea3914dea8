// Turns a list of pattern files and physical sizes into finished fabric sample boards ("米样打板"): one
// single-page TIFF per board, written and verified in a private temporary folder inside the output folder and only
// then placed there under names that replace nothing.
#pragma once

#include "tools/fabric_board_page_writer.h"

#include <QSize>
#include <QString>
#include <QStringList>

#include <atomic>

namespace zoravi {

struct FabricBoardOptions {
    QStringList sources;
    QString outputDirectory;
    double boardWidthCm = 60;
    double boardHeightCm = 40;
    double printWidthCm = 28;
    double printHeightCm = 28;
    double gapCm = 0;
    bool stampFileName = true;
    qint32 multipleSources = 0;  // 1: all sources packed onto numbered boards; 0: one board per source
};

struct FabricBoardResult {
    bool success = false;
    int boardCount = 0;  // files now in the output folder from this run
    QString message;     // ready to show, success or failure
};

// The pixel size of a physical size at a resolution; (-1, -1) when a side is below 1 or above 100,000 pixels or
// the area exceeds 250,000,000 pixels.
QSize fabricBoardPixelSize(double widthCm, double heightCm, double dpi);

// Blocking; call it off the GUI thread. The progress callback (may be empty) is called on the calling thread.
FabricBoardResult generateFabricBoards(const FabricBoardOptions& options, const std::atomic<bool>& cancel,
                                       const FabricBoardProgress& progress);

}  // namespace zoravi
