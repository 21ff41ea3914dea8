// Illustrator files saved with PDF compatibility: their first page rendered at screen size on white (poppler),
// bounded in time. Layers and editing data are never read.
#pragma once

#include "imaging/preview.h"

#include <QString>

namespace zoravi {

Preview illustratorPreview(const QString& path);

// Test seam: the longest a page render may take before it is abandoned.
void setIllustratorRenderTimeLimitForTesting(int milliseconds);

}  // namespace zoravi
