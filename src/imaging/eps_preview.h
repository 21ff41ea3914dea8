// EPS files: only the TIFF preview a binary EPS file carries beside its PostScript; PostScript is never run.
#pragma once

#include "imaging/preview.h"

#include <QString>

namespace zoravi {

// notBinaryEps (may be null) is set when the file has no binary EPS header, so a caller could try another route.
Preview epsPreview(const QString& path, bool* notBinaryEps);

}  // namespace zoravi
