// The folder and file icons of tree and list items, fetched once per style and application palette (a theme
// change brings a new palette, and with it fresh icons). GUI thread only.
#pragma once

#include <QIcon>
#include <QStyle>

namespace zoravi {

QIcon entryIcon(QStyle* style, QStyle::StandardPixmap which);

}  // namespace zoravi
