// ICC profile bytes for fixtures, made with Little CMS: sRGB, a grey profile, and an RGB profile that is not sRGB
// (wide primaries), so that colour conversion to sRGB changes pixels. CMYK profiles come from Ghostscript's set
// (ghostscriptProfile in tiff_writer.h).
#pragma once

#include <QByteArray>

namespace zoravi::test {

QByteArray srgbProfile();
QByteArray grayProfile();
QByteArray wideRgbProfile();
QByteArray labProfile();

}  // namespace zoravi::test
