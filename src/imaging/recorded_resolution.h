// The resolution a TIFF, PNG or JPEG file itself records (TIFF tags, PNG pHYs, JPEG JFIF or EXIF), in dots per inch
// with full precision: decoded images cannot tell a recorded 96 dpi from "none", and whole dots per metre lose
// metric resolutions such as 10 px/cm.
#pragma once

#include <QString>

namespace zoravi {

struct RecordedResolution {
    double dotsPerInchX = 0;  // 0 when the file records none (or only an aspect ratio)
    double dotsPerInchY = 0;

    bool recorded() const { return dotsPerInchX > 0 && dotsPerInchY > 0; }
};

// Reads only the file's header area; unknown formats and unreadable files record nothing.
RecordedResolution readRecordedResolution(const QString& path);

}  // namespace zoravi
