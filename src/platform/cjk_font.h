// Fonts for Chinese text drawn into images: the Windows family a caller asks for (SimSun, Microsoft YaHei, ...)
// does not exist on Linux, so Debian's CJK family of the same style stands behind it.
#pragma once

#include <QFont>
#include <QString>
#include <QStringList>

namespace zoravi::platform {

// The asked family first, then the installed CJK family closest in style (a Song/serif face for SimSun and its
// kin, a sans face otherwise).
QStringList cjkFontFamilies(const QString& family);

// A font asking for those families in that order.
QFont cjkFont(const QString& family);

}  // namespace zoravi::platform
