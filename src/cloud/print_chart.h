// The print chart that ships inside the program and the verified copy the user saves for printing: the copy is
// committed only when its bytes have the length and SHA-256 fixed when the program was built.
#pragma once

#include "cloud/files.h"

#include <QString>

namespace zoravi::cloud {

inline constexpr char PrintChartResource[] = ":/color-calibration/standard-card-v3-cmyk.tif";
inline constexpr char PrintChartFileName[] = "标准色卡_v3_CMYK.tif";

qint64 printChartLength();
QString printChartSha256();

// Copies source to path through a save file; data = {"size","sha256"}. Throws the user-facing failure text; after
// any failure nothing exists at path.
FileResult copyPrintChart(const QString& source, const QString& path, const CancelFlag& cancel);

// The built-in chart copied to path (the file worker's saveColorCard job).
FileResult copyColorCard(const QString& path, const CancelFlag& cancel);

}  // namespace zoravi::cloud
