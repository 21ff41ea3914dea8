// The answer to the update manifest request as the version dialog reads it: a verified release on offer, no
// release at all (the service answers 404 when it has none), or the text of what went wrong.
#pragma once

#include "update/release.h"
#include "update/update_key.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace zoravi::update {

// Largest manifest body read; one byte more tells an oversize answer apart.
inline constexpr qsizetype MaxManifestBytes = 16384;

struct ManifestReply {
    // The release the verified envelope carries.
    std::optional<Release> release;
    // The envelope bytes as they were verified; kept with the installed release.
    QByteArray envelope;
    // The service has no release: nothing to offer, and nothing failed.
    bool noRelease = false;
    // Set when neither of the above: the text to show.
    QString error;
};

// status: the HTTP status, 0 when none; transportOk: the reply ended without a network error; body: what was read
// (at most MaxManifestBytes + 1 bytes); key: the key the envelope must verify with.
ManifestReply readManifestReply(int status, bool transportOk, const QByteArray& body,
                                const std::optional<UpdateKey>& key);

}  // namespace zoravi::update
