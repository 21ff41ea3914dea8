#include "website/result_records.h"

#include <QJsonValue>

namespace zoravi::website {
namespace {

bool equalsAnyIgnoringCase(const QString& name, const QStringList& list)
{
    const QString trimmed = name.trimmed();
    for (const QString& entry : list) {
        if (trimmed.compare(entry, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

}  // namespace

bool isHexId(const QString& text, int length)
{
    if (text.isEmpty() || text.size() != length)
        return false;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (!((u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'f')))
            return false;
    }
    return true;
}

QString searchPath(const QString& searchId)
{
    return QStringLiteral("/api/material-library/searches/") + searchId;
}

QStringList knownWebsites()
{
    static const QStringList list {
        QStringLiteral("昵图网"), QStringLiteral("汇图网"), QStringLiteral("图行天下"), QStringLiteral("站酷"),
        QStringLiteral("瓦栏"), QStringLiteral("DFV"), QStringLiteral("Pinterest"), QStringLiteral("蝶迅"),
        QStringLiteral("POP"), QStringLiteral("Patternbank"), QStringLiteral("Freepik"), QStringLiteral("六图网"),
        QStringLiteral("菜鸟图库"), QStringLiteral("图来旺"), QStringLiteral("123RF"), QStringLiteral("Alamy"),
        QStringLiteral("服装星球"), QStringLiteral("堆糖"), QStringLiteral("POPtnc"), QStringLiteral("小红书"),
        QStringLiteral("素材天下"), QStringLiteral("新视界"), QStringLiteral("花瓣网"), QStringLiteral("卓特视觉"),
        QStringLiteral("摄图网"), QStringLiteral("酷图网"), QStringLiteral("爱原物"), QStringLiteral("modes4u"),
        QStringLiteral("烫画库"), QStringLiteral("大作"), QStringLiteral("我图网"), QStringLiteral("POP箱包"),
        QStringLiteral("素材公社"), QStringLiteral("琳琅花型"), QStringLiteral("雅韵花型"), QStringLiteral("小红薯"),
        QStringLiteral("集集王国"),
    };
    return list;
}

QString websiteName(const QJsonObject& row)
{
    const QString name = row.value(QLatin1String("library_name")).toString().trimmed().normalized(QString::NormalizationForm_C);
    static const QStringList nitu { QStringLiteral("呢图"), QStringLiteral("呢图网"), QStringLiteral("昵图"),
                                    QStringLiteral("昵图网") };
    if (nitu.contains(name))
        return QStringLiteral("昵图网");
    if (name.compare(QLatin1String("popntc"), Qt::CaseInsensitive) == 0)
        return QStringLiteral("POPtnc");
    for (const QString& known : knownWebsites()) {
        if (name.compare(known, Qt::CaseInsensitive) == 0)
            return known;
    }
    return name.isEmpty() ? QStringLiteral("未分类图库") : name;
}

bool isHiddenWebsite(const QString& name)
{
    static const QStringList hidden { QStringLiteral("米绘"), QStringLiteral("Dreamstime"), QStringLiteral("天天花型"),
                                      QStringLiteral("热点") };
    return equalsAnyIgnoringCase(name, hidden);
}

bool showsSourceButton(const QString& name)
{
    static const QStringList without { QStringLiteral("大作"), QStringLiteral("我图网"), QStringLiteral("POP箱包"),
                                       QStringLiteral("素材公社"), QStringLiteral("琳琅花型"), QStringLiteral("雅韵花型"),
                                       QStringLiteral("菜鸟图库") };
    return !equalsAnyIgnoringCase(name, without);
}

bool canOpenOriginalSite(const QJsonObject& row)
{
    static const QStringList without { QStringLiteral("Patternbank"), QStringLiteral("小红薯"), QStringLiteral("热点网"),
                                       QStringLiteral("小红书"), QStringLiteral("123RF"), QStringLiteral("六图网"),
                                       QStringLiteral("Alamy"), QStringLiteral("蝶迅") };
    return !equalsAnyIgnoringCase(websiteName(row), without);
}

}  // namespace zoravi::website
