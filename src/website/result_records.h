// Result rows of a material search and their website groups. A row is the JSON object the service sent; these
// free functions are the one place that says how a row is keyed, named, classified and thumbnailed, and how rows
// group into the website list. All are pure and callable from any thread.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QUrl>

namespace zoravi::website {

// One website or library group of a search.
struct Source {
    QString key;   // source key, unique within a list
    QString name;  // display name
    int count = 0;
    int matchCount = 0;
    int similarCount = 0;

    friend bool operator==(const Source&, const Source&) = default;
};

// The thumbnail CDN address form, bound to one host. The program uses builtIn() (the host of
// Endpoints::builtIn()); tests build their own from the endpoints record they hand to a component.
class ThumbnailUrlPattern {
public:
    explicit ThumbnailUrlPattern(const QString& host);
    static const ThumbnailUrlPattern& builtIn();

    const QString& host() const { return m_host; }
    // The row's CDN thumbnail URL, empty when the row has none that qualifies.
    QUrl thumbnailUrl(const QJsonObject& row) const;

private:
    QString m_host;
    QRegularExpression m_pattern;
};

// Exactly `length` lower-case hexadecimal digits.
bool isHexId(const QString& text, int length);
// "/api/material-library/searches/" + id, unchecked.
QString searchPath(const QString& searchId);
// Through the built-in CDN host.
QUrl thumbnailUrl(const QJsonObject& row);
QStringList knownWebsites();
QString websiteName(const QJsonObject& row);
QString sourceKey(const QJsonObject& row);
QString matchMode(const QJsonObject& object);
// "match", "similar" or empty.
QString matchType(const QJsonObject& row);
bool isHiddenWebsite(const QString& name);
bool showsSourceButton(const QString& name);
bool canOpenOriginalSite(const QJsonObject& row);
// The website list of `rows`, every known website at its place, groups of `previous` carried with count 0.
QList<Source> groupSources(const QJsonArray& rows, const QList<Source>& previous);
// The batch size the results view offers for a poll reply.
int displayBatchSize(const QJsonObject& reply);

}  // namespace zoravi::website
