// The small round online/offline marker of the computer lists, drawn in the current theme's colours.
#pragma once

#include <QIcon>

namespace zoravi::transfer {

// A 12 x 12 logical-pixel icon at the given device pixel ratio: a dot in statusSuccess when online, muted when not.
QIcon statusDotIcon(bool online, qreal devicePixelRatio);

}  // namespace zoravi::transfer
