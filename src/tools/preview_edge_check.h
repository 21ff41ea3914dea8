// A quick repeat verdict from the preview image alone: the difference across opposite edges of a tiling pattern
// should look like the difference between neighbouring lines inside it. Pure and cheap; runs on the GUI thread.
#pragma once

#include "imaging/repeat_types.h"

#include <QImage>
#include <QString>

namespace zoravi {

struct RepeatVerdict {
    RepeatStatus status = RepeatCannotJudge;
    QString text;
    bool horizontalBroken = false;  // a seam between the left and right edges
    bool verticalBroken = false;    // a seam between the top and bottom edges
};

struct EdgeSeamMeasure {
    bool measured = false;  // enough opaque samples to judge
    bool seam = false;      // the opposite edges differ clearly more than the interior
    bool doubtful = false;  // they differ, but not clearly, or the interior is too busy or too flat to compare
};

RepeatVerdict checkPreviewEdges(const QImage& preview);

// Horizontal compares the left column with the right one; vertical the top row with the bottom one.
EdgeSeamMeasure measureEdgeSeam(const QImage& image, bool horizontal);

}  // namespace zoravi
