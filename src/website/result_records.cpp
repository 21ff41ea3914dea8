/*
 * Turns the raw JSON rows of a search into what the website list and the result tiles need: a
 * checked thumbnail address, a uniform website name, a group key and a match class. Grouping
 * builds on the others: a row's name is made uniform first, the hidden check and the key use that
 * name, and the match class picks the counter. Nothing is kept between calls apart from constant
 * tables and one URL pattern built on first use. A text field that is missing or of another type
 * reads as empty, so odd rows end in a fallback value.
 */
#include "website/result_records.h"

#include "website/endpoints.h"

#include <QHash>
#include <QJsonValue>
#include <QMap>

#include <cmath>

namespace zoravi::website {

namespace {

// The order here is the order of the website list in groupSources(). The first entry is also the
// name websiteName() gives for all of NitutuSpellings, so another name put in front would rename
// those rows.
const QStringList KnownWebsites = {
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

// Rows with these names get neither a group nor a count in groupSources().
const QStringList HiddenWebsites = { QStringLiteral("米绘"), QStringLiteral("Dreamstime"), QStringLiteral("天天花型"),
                                     QStringLiteral("热点") };

const QStringList WithoutSourceButton = { QStringLiteral("大作"), QStringLiteral("我图网"), QStringLiteral("POP箱包"),
                                          QStringLiteral("素材公社"), QStringLiteral("琳琅花型"),
                                          QStringLiteral("雅韵花型"), QStringLiteral("菜鸟图库") };

const QStringList WithoutOriginalSite = { QStringLiteral("Patternbank"), QStringLiteral("小红薯"),
                                          QStringLiteral("热点网"), QStringLiteral("小红书"), QStringLiteral("123RF"),
                                          QStringLiteral("六图网"), QStringLiteral("Alamy"), QStringLiteral("蝶迅") };

// Looked up by exact match after trimming and NFC normalisation.
const QStringList NitutuSpellings = { QStringLiteral("呢图"), QStringLiteral("呢图网"), QStringLiteral("昵图"),
                                      QStringLiteral("昵图网") };

// Only the name is trimmed, so an entry with blanks around it would not match.
bool containsIgnoringCase(const QStringList& list, const QString& name)
{
    const QString trimmed = name.trimmed();
    for (const QString& entry : list) {
        if (trimmed.compare(entry, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

// toString() gives an empty string for a missing key or a value that is not a string, so callers
// need no type check.
QString text(const QJsonObject& object, QLatin1StringView key)
{
    return object.value(key).toString();
}

bool isLowerHex(QChar c)
{
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f');
}

}  // namespace

// The host is escaped so that its dots match only dots, and the pattern is anchored at both ends,
// so an address with a query behind it fails. The captures are the 32-digit id, the two-digit
// directory and the 64-digit file name, which thumbnailUrl() checks.
ThumbnailUrlPattern::ThumbnailUrlPattern(const QString& host)
    : m_host(host)
    , m_pattern(QRegularExpression::anchoredPattern(
          QStringLiteral("https://") + QRegularExpression::escape(host)
          + QStringLiteral("/material/v1/([0-9a-f]{32})/small-512/([0-9a-f]{2})/([0-9a-f]{64})\\.webp")))
{
    // Compiled now, so that matching from several threads never races on the first compilation.
    m_pattern.optimize();
}

const ThumbnailUrlPattern& ThumbnailUrlPattern::builtIn()
{
    // A local static is initialised once even when several threads make the first call together.
    static const ThumbnailUrlPattern pattern(Endpoints::builtIn().thumbnailHost);
    return pattern;
}

QUrl ThumbnailUrlPattern::thumbnailUrl(const QJsonObject& row) const
{
    const QJsonValue delivery = row.value(QLatin1StringView("thumbnail_delivery"));
    if (!delivery.isString() || delivery.toString() != QLatin1StringView("qiniu"))
        return {};
    // A missing, fractional or non-numeric size reads as 0 and fails; 512 agrees with the
    // small-512 part of the pattern.
    if (row.value(QLatin1StringView("thumbnail_max_side")).toInteger(0) != 512)
        return {};
    const QString url = text(row, QLatin1StringView("thumbnail_url"));
    const QRegularExpressionMatch match = m_pattern.match(url);
    if (!match.hasMatch())
        return {};
    // The id inside the address must be the one the row itself names.
    if (text(row, QLatin1StringView("thumbnail_catalog_id")) != match.capturedView(1))
        return {};
    // The directory repeats the start of the file name: ab/ab12... passes, ab/cd12... gives an
    // empty URL.
    if (match.capturedView(2) != match.capturedView(3).left(2))
        return {};
    return QUrl(url, QUrl::TolerantMode);
}

bool isHexId(const QString& text, int length)
{
    // all_of is true for an empty range, so without the length check an empty text would pass as
    // an id of length 0.
    if (length <= 0 || text.size() != length)
        return false;
    return std::all_of(text.cbegin(), text.cend(), isLowerHex);
}

QString searchPath(const QString& searchId)
{
    return QStringLiteral("/api/material-library/searches/") + searchId;
}

QUrl thumbnailUrl(const QJsonObject& row)
{
    return ThumbnailUrlPattern::builtIn().thumbnailUrl(row);
}

QStringList knownWebsites()
{
    return KnownWebsites;
}

QString websiteName(const QJsonObject& row)
{
    const QString name = text(row, QLatin1StringView("library_name")).trimmed().normalized(QString::NormalizationForm_C);
    if (NitutuSpellings.contains(name))
        return KnownWebsites.first();
    // Two letters are swapped against the known spelling, so the loop below would miss it.
    if (name.compare(QLatin1StringView("popntc"), Qt::CaseInsensitive) == 0)
        return QStringLiteral("POPtnc");
    // Returns the table's spelling, so "freepik" and "FREEPIK" both become "Freepik" and share one
    // group name.
    for (const QString& known : KnownWebsites) {
        if (name.compare(known, Qt::CaseInsensitive) == 0)
            return known;
    }
    return name.isEmpty() ? QStringLiteral("未分类图库") : name;
}

namespace {

// Tries the most specific identity first: the library id, then a ready-made key with a known
// prefix, then the name. The name is passed in so that groupSources() can reuse one it has already
// worked out.
QString sourceKeyNamed(const QJsonObject& row, const QString& name)
{
    const QString libraryId = text(row, QLatin1StringView("library_id"));
    if (!libraryId.isEmpty())
        return QStringLiteral("library:") + libraryId;
    const QString websiteKey = text(row, QLatin1StringView("website_key"));
    if (websiteKey.startsWith(QLatin1StringView("library:")) || websiteKey.startsWith(QLatin1StringView("website:"))
        || websiteKey.startsWith(QLatin1StringView("source:")))
        return websiteKey;
    // Tests the row's own field and not `name`, because websiteName() fills an empty name with a
    // placeholder that must not become a website key.
    if (!text(row, QLatin1StringView("library_name")).trimmed().isEmpty())
        return QStringLiteral("website:") + name;
    return QStringLiteral("unknown:");
}

}  // namespace

QString sourceKey(const QJsonObject& row)
{
    return sourceKeyNamed(row, websiteName(row));
}

QString matchMode(const QJsonObject& object)
{
    // A string on the object itself wins even when it is empty; only otherwise are the nested
    // settings read.
    const QJsonValue own = object.value(QLatin1StringView("match_mode"));
    if (own.isString())
        return own.toString();
    return object.value(QLatin1StringView("search_settings")).toObject().value(QLatin1StringView("match_mode")).toString();
}

QString matchType(const QJsonObject& row)
{
    // In this mode a row counts as unclassified even if it carries a match_type.
    if (matchMode(row) == QLatin1StringView("original"))
        return {};
    const QString type = text(row, QLatin1StringView("match_type"));
    if (type == QLatin1StringView("match") || type == QLatin1StringView("similar"))
        return type;
    return {};
}

bool isHiddenWebsite(const QString& name)
{
    return containsIgnoringCase(HiddenWebsites, name);
}

bool showsSourceButton(const QString& name)
{
    return !containsIgnoringCase(WithoutSourceButton, name);
}

bool canOpenOriginalSite(const QJsonObject& row)
{
    const QString name = websiteName(row);
    for (const QString& entry : WithoutOriginalSite) {
        if (name.compare(entry, Qt::CaseInsensitive) == 0)
            return false;
    }
    return true;
}

// Works in three steps: carry over the earlier groups with zero counts, count the rows into them,
// then list the known websites in table order and the remaining groups in key order.
QList<Source> groupSources(const QJsonArray& rows, const QList<Source>& previous)
{
    // QMap orders its keys by QString's operator<, which compares UTF-16 code units case-sensitively.
    QMap<QString, Source> groups;
    for (const Source& group : previous) {
        if (isHiddenWebsite(group.name))
            continue;
        if (group.count == 0 && group.key == QStringLiteral("website:") + group.name && KnownWebsites.contains(group.name))
            continue;
        groups.insert(group.key, Source { group.key, group.name, 0, 0, 0 });
    }

    // Replies repeat a few spellings thousands of times; normalising each spelling once keeps grouping cheap.
    QHash<QString, QString> names;
    for (const QJsonValue& value : rows) {
        const QJsonObject row = value.toObject();
        const QString spelling = text(row, QLatin1StringView("library_name"));
        // The name depends on library_name alone, so the raw spelling is enough as cache key. The
        // group key also depends on other fields and is worked out for each row.
        auto name = names.constFind(spelling);
        if (name == names.cend())
            name = names.insert(spelling, websiteName(row));
        if (isHiddenWebsite(*name))
            continue;
        const QString key = sourceKeyNamed(row, *name);
        auto it = groups.find(key);
        if (it == groups.end())
            it = groups.insert(key, Source { key, *name, 0, 0, 0 });
        // Counts unclassified rows too, so matchCount and similarCount together may be less than
        // count.
        ++it->count;
        const QString kind = matchType(row);
        if (kind == QLatin1StringView("match"))
            ++it->matchCount;
        else if (kind == QLatin1StringView("similar"))
            ++it->similarCount;
    }

    QList<Source> result;
    result.reserve(KnownWebsites.size() + groups.size());
    for (const QString& known : KnownWebsites) {
        bool taken = false;
        // Several libraries can share one website name, so the scan goes on after a hit and takes
        // all of them.
        for (auto it = groups.begin(); it != groups.end();) {
            if (it->name == known) {
                result.append(*it);
                it = groups.erase(it);
                taken = true;
            } else {
                ++it;
            }
        }
        if (!taken)
            result.append(Source { QStringLiteral("website:") + known, known, 0, 0, 0 });
    }
    for (const Source& rest : std::as_const(groups))
        result.append(rest);
    return result;
}

int displayBatchSize(const QJsonObject& reply)
{
    const auto batchOf = [](const QJsonObject& object) {
        return object.value(QLatin1StringView("search_settings"))
            .toObject()
            .value(QLatin1StringView("display_batch_size"))
            .toDouble(0);
    };
    // The largest valid value of the reply and its nodes wins: 54 in the reply with 108 and 200000
    // in two nodes gives 108, as 200000 is out of range.
    double best = 0;
    const auto consider = [&best](double value) {
        // Fractions and values out of range are ignored, not rounded or clamped, so the later
        // conversion to int is exact.
        if (value >= 1 && value <= 128000 && std::floor(value) == value)
            best = std::max(best, value);
    };
    consider(batchOf(reply));
    for (const QJsonValue& node : reply.value(QLatin1StringView("nodes")).toArray())
        consider(batchOf(node.toObject()));
    return best > 0 ? int(best) : 54;
}

}  // namespace zoravi::website
