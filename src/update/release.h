// The release record the updater works with: the validated payload of a signed manifest, and its JSON form kept as
// "release.json" inside an installed release and as "active.json" in the updates folder.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QUrl>

#include <optional>

namespace zoravi::update {

// The running build's revision, yyyymmddhhmm. A release is newer when its revision is greater.
extern const qint64 buildRevision;

// Largest payload, release.json or active.json the updater reads.
inline constexpr qsizetype MaxReleaseJsonBytes = 16384;

struct Release {
    qint64 revision = 0;
    QString version;
    QString sha256;
    QString executable;
    QString exeSha256;
    QString notes;
    QUrl url;
    qint64 bytes = 0;

    bool operator==(const Release&) const = default;
};

// Validates a release payload (also release.json and active.json; extra keys are ignored). On failure returns
// nullopt and leaves *error at "更新信息无效，请稍后重试"; on success *error is a null text.
std::optional<Release> parseRelease(const QByteArray& payload, QString* error = nullptr);

// The ten keys of release.json; active.json adds "root".
QJsonObject releaseJson(const Release& release);

}  // namespace zoravi::update
