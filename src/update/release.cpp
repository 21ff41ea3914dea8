/*
 * Converts a release record between JSON and the Release struct. parseRelease fills a Release only
 * from a record that passes every check, for signed payloads and active.json alike; releaseJson
 * writes the same field names back, so the two must change together.
 */
#include "update/release.h"

#include "update/update_url.h"

#include <QJsonDocument>
#include <QJsonValue>
#include <QRegularExpression>

#include <cmath>

namespace zoravi::update {
namespace {

const char* const InvalidText = "更新信息无效，请稍后重试";
const char* const Platform = "windows-x64";

// These bounds lie far below 2^53, so a JSON double holds each whole number up to them exactly.
constexpr double MinRevision = 202611270320.0;
constexpr double MaxRevision = 999912319999.0;
constexpr double MaxPackageBytes = 268435456.0;
constexpr qsizetype MaxNotesUnits = 2000;

// Finite, whole and within [low, high]; the range keeps the value exact in a 64-bit integer.
std::optional<qint64> wholeNumber(const QJsonValue& value, double low, double high)
{
    // A missing or non-numeric field becomes 0, which fails because both callers pass a lower
    // bound above zero; keep it that way for new fields. 12.5 fails the trunc test.
    const double number = value.toDouble(0.0);
    if (!std::isfinite(number) || std::trunc(number) != number || number < low || number > high)
        return std::nullopt;
    return qint64(number);
}

bool matches(const QRegularExpression& pattern, const QString& text)
{
    return pattern.match(text).hasMatch();
}

}  // namespace

const qint64 buildRevision = ZORAVI_BUILD_REVISION;

std::optional<Release> parseRelease(const QByteArray& payload, QString* error)
{
    static const QRegularExpression hexDigest(QRegularExpression::anchoredPattern(QStringLiteral("[0-9a-f]{64}")));
    // Accepts for example "V1.2", "版本1.2.3" or "2026.11.27 R3.20"; "V0.9" fails because the first
    // number may not begin with 0.
    static const QRegularExpression versionPattern(QRegularExpression::anchoredPattern(QStringLiteral(
        "(?:版本|V)[1-9][0-9]*\\.[0-9]+(?:\\.[0-9]+)?|20[0-9]{2}\\.[0-9]{2}\\.[0-9]{2} R[0-9]+\\.[0-9]+")));
    // The variable part has no dot or slash, so the name cannot lead into another folder.
    static const QRegularExpression executablePattern(
        QRegularExpression::anchoredPattern(QStringLiteral("native/build/account-login/KorvexZoravi-[A-Za-z0-9-]+\\.exe")));

    // Set in advance so that each early return below leaves the message in place; only success
    // clears it.
    if (error)
        *error = QString::fromUtf8(InvalidText);
    if (payload.size() > MaxReleaseJsonBytes)
        return std::nullopt;
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(payload, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    if (object.value(QLatin1String("schema")).toInteger(0) != 1)
        return std::nullopt;
    if (object.value(QLatin1String("platform")).toString() != QLatin1String(Platform))
        return std::nullopt;
    const std::optional<qint64> revision = wholeNumber(object.value(QLatin1String("revision")), MinRevision, MaxRevision);
    const std::optional<qint64> bytes = wholeNumber(object.value(QLatin1String("bytes")), 1.0, MaxPackageBytes);
    if (!revision || !bytes)
        return std::nullopt;

    Release release;
    release.revision = *revision;
    release.bytes = *bytes;
    release.version = object.value(QLatin1String("version")).toString();
    // Lowered before the pattern test, so upper-case digests are accepted and later compare equal
    // to toHex output.
    release.sha256 = object.value(QLatin1String("sha256")).toString().toLower();
    release.executable = object.value(QLatin1String("executable")).toString();
    release.exeSha256 = object.value(QLatin1String("exe_sha256")).toString().toLower();
    release.notes = object.value(QLatin1String("notes")).toString();
    release.url = QUrl(object.value(QLatin1String("url")).toString(), QUrl::TolerantMode);

    if (!matches(hexDigest, release.sha256) || !matches(hexDigest, release.exeSha256))
        return std::nullopt;
    if (!isTrustedUpdateUrl(release.url))
        return std::nullopt;
    if (!matches(versionPattern, release.version) || !matches(executablePattern, release.executable))
        return std::nullopt;
    // size() counts UTF-16 units, so a character outside the basic plane uses two of the 2000.
    if (release.notes.size() > MaxNotesUnits)
        return std::nullopt;
    // Only the decoded path counts: "/a%2Ezip" passes, while "/a?f=b.zip" does not. The comparison
    // is case-sensitive, so ".ZIP" is refused.
    if (!release.url.path(QUrl::FullyDecoded).endsWith(QLatin1String(".zip")))
        return std::nullopt;
    if (error)
        *error = QString();
    return release;
}

QJsonObject releaseJson(const Release& release)
{
    return QJsonObject {
        { "schema", 1 },
        { "platform", QLatin1String(Platform) },
        { "revision", release.revision },
        { "version", release.version },
        { "sha256", release.sha256 },
        { "exe_sha256", release.exeSha256 },
        { "executable", release.executable },
        { "bytes", release.bytes },
        { "url", release.url.toString() },
        { "notes", release.notes },
    };
}

}  // namespace zoravi::update
