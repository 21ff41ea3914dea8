/*
 * Turns the service's JSON replies into small structs and makes file names fit for the disk.
 * Reading reports no errors: a broken reply gives empty fields, and the caller tests those. The
 * two name functions belong together, as the cleaned name leaves room for the number added later.
 */
#include "website/download_replies.h"

#include "website/result_records.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QRegularExpression>

namespace zoravi::website {
namespace {

// Whichever limit is met first cuts: 180 ASCII letters take only 180 bytes, while characters of
// three bytes stop after 82, at 246 of 247 bytes.
constexpr qsizetype MaxNameUnits = 180;
// NAME_MAX less room for the longest number a free name may get, " (9999)", and a reserved name's "_".
constexpr qsizetype MaxNameBytes = 255 - 7 - 1;

QString stringField(const QJsonObject& object, const char* key)
{
    return object.value(QLatin1String(key)).toString();
}

// A malformed id reads like a missing one.
QString hexOrEmpty(const QString& id)
{
    return isHexId(id, 32) ? id : QString();
}

// Cuts to at most units code units, or to what fits bytes in UTF-8, never inside a surrogate pair.
QString cutName(const QString& name, qsizetype units, qsizetype bytes)
{
    qsizetype end = 0;
    qsizetype used = 0;
    while (end < name.size()) {
        const bool pair = name.at(end).isHighSurrogate() && end + 1 < name.size() && name.at(end + 1).isLowSurrogate();
        const qsizetype width = pair ? 2 : 1;
        const char32_t code = pair ? QChar::surrogateToUcs4(name.at(end), name.at(end + 1)) : name.at(end).unicode();
        // A lone surrogate is written as U+FFFD's three bytes.
        const qsizetype size = code < 0x80 ? 1 : code < 0x800 ? 2 : code < 0x10000 ? 3 : 4;
        if (end + width > units || used + size > bytes)
            break;
        end += width;
        used += size;
    }
    return name.left(end);
}

}  // namespace

// Invalid JSON, or a top level that is not an object, gives an empty object.
QJsonObject replyObject(const QByteArray& body)
{
    return QJsonDocument::fromJson(body).object();
}

DownloadGrant readDownloadGrant(const QByteArray& body, const QString& fallbackName)
{
    const QJsonObject object = replyObject(body);
    const QJsonValue name = object.value(QLatin1String("name"));
    // A name that is a string wins even when empty; cleanDownloadName then supplies a default.
    return { hexOrEmpty(stringField(object, "download_id")), name.isString() ? name.toString() : fallbackName };
}

DownloadSession readDownloadSession(const QByteArray& body)
{
    const QJsonObject object = replyObject(body);
    return { hexOrEmpty(stringField(object, "session_id")), stringField(object, "url") };
}

DownloadSessionState readDownloadSessionState(const QByteArray& body)
{
    const QJsonObject object = replyObject(body);
    return { stringField(object, "state"), stringField(object, "url") };
}

// The order matters. Cutting can expose a dot or blank at the end, so trimming follows it; "CON."
// becomes a reserved name only after trimming and ends as "_CON"; and "..." is trimmed to nothing,
// so the default comes last.
QString cleanDownloadName(const QString& name)
{
    static const QRegularExpression reserved(QStringLiteral("^(CON|PRN|AUX|NUL|COM[1-9]|LPT[1-9])(?:\\.|$)"),
                                             QRegularExpression::CaseInsensitiveOption);
    QString cleaned = name;
    for (QChar& c : cleaned) {
        if (c.unicode() < 0x20 || QStringView(u"\"<>:/\\|?*").contains(c))
            c = u'_';
    }
    cleaned = cutName(cleaned, MaxNameUnits, MaxNameBytes);
    while (cleaned.endsWith(u'.') || cleaned.endsWith(u' '))
        cleaned.chop(1);
    if (reserved.match(cleaned).hasMatch())
        cleaned.prepend(u'_');
    if (cleaned.isEmpty())
        cleaned = QStringLiteral("原文件");
    return cleaned;
}

// Puts the number before the last suffix only: "a.tar.gz" with 1 becomes "a.tar (1).gz".
QString numberedDownloadName(const QString& name, int number)
{
    if (number == 0)
        return name;
    const QFileInfo info(name);
    const QString suffix = info.suffix().isEmpty() ? QString() : QLatin1Char('.') + info.suffix();
    return info.completeBaseName() + QStringLiteral(" (%1)").arg(number) + suffix;
}

}  // namespace zoravi::website
