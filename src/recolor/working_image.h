// Reading a pattern image for recolouring: suffix, real format, TIFF tags and size are checked before anything is
// decoded, and the decoded image becomes an 8-bit sRGB working image (Format_ARGB32).
#pragma once

#include <QImage>
#include <QString>

#include <atomic>

namespace zoravi::recolor {

struct WorkingImage {
    QImage image;  // Format_ARGB32, sRGB; null when an error is set or the load was cancelled
    QString name;
    QString note;  // how the colours were prepared
    QString error;
};

// Longest side of a working image.
inline constexpr int maxSide = 20'000;

// Reads the file without ever writing it; an empty record (no image, no error) when cancelled before decoding.
WorkingImage loadWorkingImage(const QString& path, const std::atomic<bool>* cancel);

// Turns a decoded image into a working image carrying the given display name.
WorkingImage prepareWorkingImage(const QImage& image, const QString& name);

}  // namespace zoravi::recolor
