// ICC profile bytes for fixtures, made with Little CMS: sRGB, a grey profile, and an RGB profile that is not sRGB
// (wide primaries), so that colour conversion to sRGB changes pixels. CMYK profiles come from Ghostscript's set
// (ghostscriptProfile in tiff_writer.h).
#pragma once

#include <QByteArray>
#include <QRgb>

#include <array>

namespace zoravi::test {

QByteArray srgbProfile();
QByteArray grayProfile();
QByteArray wideRgbProfile();
QByteArray labProfile();

// Little CMS references for a CMYK profile, with the profile's own rendering intent and 16-bit inks (0 = no ink):
// the ink that gives an sRGB colour, and the 8-bit sRGB colour an ink gives. Zeros when the profile is unusable.
using CmykInk = std::array<quint16, 4>;
CmykInk cmykInkFor(const QByteArray& cmykProfile, QRgb srgb);
QRgb srgbOfInk(const QByteArray& cmykProfile, const CmykInk& ink);

}  // namespace zoravi::test
