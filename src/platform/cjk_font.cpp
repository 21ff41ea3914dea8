#include "platform/cjk_font.h"

namespace zoravi::platform {

namespace {

bool isSongFamily(const QString& family)
{
    static const QStringList songFamilies = { QStringLiteral("SimSun"), QStringLiteral("NSimSun"),
                                              QStringLiteral("宋体"), QStringLiteral("新宋体"),
                                              QStringLiteral("FangSong"), QStringLiteral("仿宋") };
    return songFamilies.contains(family, Qt::CaseInsensitive);
}

}  // namespace

QStringList cjkFontFamilies(const QString& family)
{
    // Debian's fonts-noto-cjk, installed by the set-up script.
    const QString substitute = isSongFamily(family) ? QStringLiteral("Noto Serif CJK SC")
                                                    : QStringLiteral("Noto Sans CJK SC");
    return { family, substitute };
}

QFont cjkFont(const QString& family)
{
    QFont font;
    font.setFamilies(cjkFontFamilies(family));
    return font;
}

}  // namespace zoravi::platform
