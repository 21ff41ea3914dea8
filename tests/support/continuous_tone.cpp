/*
 * Computes picture samples from position, width and seed alone, and measures how far two images
 * differ in colour. A full row is a span starting at column 0, so a row filled in pieces gets the
 * same bytes as one filled at once. Each sample adds up waves, three sizes of noise, grain and
 * shapes before it is clamped to a byte. The comparison turns both images into Lab through lcms2,
 * row by row, and gathers one difference per pixel for its statistics.
 */
#include "support/continuous_tone.h"

#include <QImage>

#include <algorithm>
#include <cmath>
#include <vector>

#include <lcms2.h>

namespace zoravi::test {
namespace {

quint32 hash(quint32 x, quint32 y, quint32 seed)
{
    quint32 h = x * 0x8da6b343u ^ y * 0xd8163841u ^ seed * 0xcb1ab31fu;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    return h;
}

double lattice(int x, int y, quint32 seed)
{
    return double(hash(quint32(x), quint32(y), seed) & 0xffff) / 65535.0;
}

// Bilinear value noise in [0, 1] with cells of `cell` pixels.
double valueNoise(int x, int y, int cell, quint32 seed)
{
    // Coordinates must not be negative, as division and remainder round towards zero. With x = 40
    // and cells of 37, cx is 1 and fx is 3/37, about 0.08.
    const int cx = x / cell;
    const int cy = y / cell;
    const double fx = double(x % cell) / cell;
    const double fy = double(y % cell) / cell;
    // This easing has no slope at 0 and 1, so neighbouring cells meet without a visible crease;
    // 0.25 becomes about 0.16, and 0.5 stays 0.5.
    const double sx = fx * fx * (3 - 2 * fx);
    const double sy = fy * fy * (3 - 2 * fy);
    const double top = lattice(cx, cy, seed) * (1 - sx) + lattice(cx + 1, cy, seed) * sx;
    const double bottom = lattice(cx, cy + 1, seed) * (1 - sx) + lattice(cx + 1, cy + 1, seed) * sx;
    return top * (1 - sy) + bottom * sy;
}

}  // namespace

void fillContinuousTone(int y, uint8_t* row, int width, int samples, quint32 seed)
{
    fillContinuousToneSpan(y, row, width, 0, width, samples, seed);
}

void fillContinuousToneSpan(int y, uint8_t* out, int width, int firstX, int count, int samples, quint32 seed)
{
    uint8_t* const row = out - qsizetype(firstX) * samples;
    for (int x = firstX; x < firstX + count; ++x) {
        // A soft disc and a hard-edged band: objects in the scene.
        const double dx = x - width * 0.6;
        const double dy = y - 700.0;
        const double disc = std::exp(-(dx * dx + dy * dy) / (2 * 260.0 * 260.0));
        // Diagonal stripes: the band covers x + 2y from 1800 to 2699 and returns every 4500.
        const bool band = ((x + 2 * y) / 900) % 5 == 2;
        for (int s = 0; s < samples; ++s) {
            // The factor 7 exceeds the four samples of a CMYK pixel, so neighbouring seeds share
            // no channel seed: seed 1 gives 7 to 10, seed 2 gives 14 to 17.
            const quint32 channelSeed = seed * 7 + quint32(s);
            double v = 0.35 + 0.25 * std::sin(x / (190.0 + 40 * s) + y / (310.0 - 30 * s) + s);
            // Taking off 0.5 centres the noise on zero, so each layer adds texture without
            // brightening the picture.
            v += 0.30 * (valueNoise(x, y, 181, channelSeed) - 0.5);
            v += 0.16 * (valueNoise(x, y, 37, channelSeed + 101) - 0.5);
            v += 0.08 * (valueNoise(x, y, 9, channelSeed + 202) - 0.5);
            v += 0.04 * (double(hash(quint32(x), quint32(y), channelSeed + 303) & 0xff) / 255.0 - 0.5);
            v += (s == 3 ? 0.1 : 0.35) * disc * (s % 2 ? -1 : 1);
            if (band)
                v += s == 1 ? 0.25 : -0.1;
            if (samples == 4 && s == 3)
                v *= 0.6;  // less black than colour ink, as in most print files
            // The sum can leave 0 to 1 where disc and waves add up; unclamped, the cast would wrap
            // a bright sample round to a dark one.
            row[qsizetype(x) * samples + s] = uint8_t(std::clamp(std::lround(v * 255.0), 0L, 255L));
        }
    }
}

ColourDifference ciede2000(const QImage& a, const QImage& b)
{
    ColourDifference result;
    if (a.size() != b.size() || a.isNull())
        return result;
    const QImage ra = a.convertToFormat(QImage::Format_RGB888);
    const QImage rb = b.convertToFormat(QImage::Format_RGB888);
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    cmsHPROFILE lab = cmsCreateLab4Profile(nullptr);
    cmsHTRANSFORM toLab = cmsCreateTransform(srgb, TYPE_RGB_8, lab, TYPE_Lab_DBL, INTENT_RELATIVE_COLORIMETRIC,
                                             cmsFLAGS_NOOPTIMIZE);
    // The finished transform no longer needs its profiles, and closing them before the check frees
    // them on the failure path too.
    cmsCloseProfile(srgb);
    cmsCloseProfile(lab);
    if (!toLab)
        return result;
    std::vector<double> differences;
    differences.reserve(size_t(a.width()) * size_t(a.height()));
    std::vector<cmsCIELab> la(size_t(a.width()));
    std::vector<cmsCIELab> lb(size_t(a.width()));
    for (int y = 0; y < a.height(); ++y) {
        cmsDoTransform(toLab, ra.constScanLine(y), la.data(), cmsUInt32Number(a.width()));
        cmsDoTransform(toLab, rb.constScanLine(y), lb.data(), cmsUInt32Number(a.width()));
        for (int x = 0; x < a.width(); ++x)
            differences.push_back(cmsCIE2000DeltaE(&la[size_t(x)], &lb[size_t(x)], 1, 1, 1));
    }
    cmsDeleteTransform(toLab);
    double sum = 0;
    for (double d : differences)
        sum += d;
    result.mean = sum / double(differences.size());
    // With 200 pixels this is index 198, which leaves one larger difference above it.
    const size_t p = std::min(differences.size() - 1, size_t(double(differences.size()) * 0.99));
    std::nth_element(differences.begin(), differences.begin() + qsizetype(p), differences.end());
    result.p99 = differences[p];
    // nth_element settles only position p and leaves the values above it unordered, so the largest
    // still has to be searched for.
    result.max = *std::max_element(differences.begin(), differences.end());
    return result;
}

}  // namespace zoravi::test
