// The check of a downloaded update package against its release record: the declared size, then the SHA-256 of
// the file. It reads the whole package, so the dialog runs it on a thread of its own.
#pragma once

#include "platform/running_sha256.h"
#include "update/release.h"

#include <QString>

namespace zoravi::update {

enum class PackageCheck { Verified, Incomplete, Mismatch, Cancelled };

PackageCheck checkPackage(const QString& path, const Release& release, const platform::HashCancel& cancel = {});

}  // namespace zoravi::update
