// The background-recolour engine: selects the old background by colour distance (connected to the image border or
// everywhere), moves it to the new colour with a tolerance ramp or a colour-to-alpha model, and unmixes the
// antialiased pixels along the selection border. Pure functions, callable from any thread.
#pragma once

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QString>

#include <atomic>
#include <vector>

namespace zoravi::recolor {

struct Settings {
    QColor sourceColor { 250, 244, 232 };
    QColor targetColor { 45, 96, 100 };
    int tolerance = 38;
    int softness = 12;
    int scope = 0;  // 0: background connected to the image border; 1: every similar colour of the image
    bool preserveShading = false;
    bool protectArtwork = false;
    int edgeRadius = 2;
};

struct Result {
    QImage image;  // Format_ARGB32, the input's size; null on failure or cancellation
    qint64 selectedPixels = 0;
    QString error;
    bool cancelled = false;
};

// Pixels of the largest image the engine takes.
inline constexpr qint64 maxPixels = 16'000'000;

// Pixel states of the selection map.
enum PixelState : quint8 {
    NotBackground = 0,
    NearSource = 1,
    Filled = 2,
    StrokeCandidate = 3,
};

Result recolorImage(const QImage& image, const Settings& settings, const std::atomic<bool>* cancel);

// How much of the pixel reads as an opaque stroke over the source colour, 0..1: only channels darker than a light
// background (or lighter than a dark one) by more than 3 count.
double strokeAlpha(QRgb pixel, const QColor& source);

// The edge pass over the working image W (Format_ARGB32) and its state map; writes into result.image. False when
// cancelled.
bool refineEdges(const QImage& working, const std::vector<quint8>& states, quint8 targetState,
                 const Settings& settings, Result& result, const std::atomic<bool>* cancel);

// The most frequent opaque colour along the image border (white when there is none).
QColor defaultSourceColor(const QImage& image);

}  // namespace zoravi::recolor
