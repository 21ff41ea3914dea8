// The built-in sample sheet of the recolour dialog: twelve leafy flower sprigs on a cream background, 960 x 720
// pixels at 300 DPI, so the tool can be tried without a file of one's own.
#pragma once

#include <QImage>

namespace zoravi::recolor {

QImage samplePattern();

}  // namespace zoravi::recolor
