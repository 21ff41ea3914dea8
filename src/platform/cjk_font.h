// Fonts for Chinese text: the Windows family a style sheet or caller asks for (SimSun, Microsoft YaHei, ...) does
// not exist on Linux, so Debian's CJK family of the same style stands behind it.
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

// Makes every font that names one of those Windows families use the CJK family behind it, for Latin text too:
// left to fontconfig, Latin letters would come from another family than the Chinese ones beside them.
void installCjkFontSubstitutes();

}  // namespace zoravi::platform
