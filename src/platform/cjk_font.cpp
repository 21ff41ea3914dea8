/*
 * Pairs a requested font family with a Noto CJK family, either inside one QFont or as
 * application-wide substitutions. The list in songFamilies serves twice: it decides between serif
 * and sans, and it supplies the first names to register.
 */
#include "platform/cjk_font.h"

namespace zoravi::platform {

namespace {

const QStringList& songFamilies()
{
    static const QStringList families = { QStringLiteral("SimSun"), QStringLiteral("NSimSun"), QStringLiteral("宋体"),
                                          QStringLiteral("新宋体"), QStringLiteral("FangSong"), QStringLiteral("仿宋") };
    return families;
}

bool isSongFamily(const QString& family)
{
    // Compares whole names, so "simsun" matches but a longer name that merely starts with it gets
    // the sans face.
    return songFamilies().contains(family, Qt::CaseInsensitive);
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

void installCjkFontSubstitutes()
{
    QStringList families = songFamilies();
    families << QStringLiteral("Microsoft YaHei") << QStringLiteral("微软雅黑") << QStringLiteral("SimHei")
             << QStringLiteral("黑体");
    // The substitute is the last entry of the pair; the four names added above are not in
    // songFamilies and so get the sans face.
    for (const QString& family : families)
        QFont::insertSubstitution(family, cjkFontFamilies(family).constLast());
}

}  // namespace zoravi::platform
