// The records an installed release folder keeps beside the unpacked package: "release.json" and the verified
// manifest envelope it was installed from. Activation and hand-over check the envelope again with the signing key,
// so files written into the updates folder alone can never choose which program starts.
#pragma once

#include "update/release.h"
#include "update/update_key.h"

#include <QByteArray>
#include <QLatin1StringView>
#include <QString>

#include <optional>

namespace zoravi::update {

inline constexpr QLatin1StringView ReleaseJsonName("release.json");
inline constexpr QLatin1StringView ReleaseEnvelopeName("release-envelope.json");

// Writes folder/release.json (releaseJson, indented) and folder/release-envelope.json (the envelope bytes as they
// were verified), each through a temporary file. False when either write fails.
bool writeReleaseRecords(const QString& folder, const Release& release, const QByteArray& envelope);

// The release a folder holds: its kept envelope verifies with the key, its payload is valid, and its release.json
// is valid and names the same release. nullopt otherwise.
std::optional<Release> verifiedReleaseOf(const QString& folder);
std::optional<Release> verifiedReleaseOf(const QString& folder, const UpdateKey& key);

// The file's contents when it opens and holds at most maxBytes; nullopt otherwise.
std::optional<QByteArray> readSmallFile(const QString& path, qsizetype maxBytes);

}  // namespace zoravi::update
