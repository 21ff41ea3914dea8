// Unpacks a downloaded release package (a ZIP archive) into a new folder. Every entry is checked against the
// central directory before a byte is written; what cannot be proven harmless refuses the whole package.
#pragma once

#include <QString>

#include <atomic>

namespace zoravi::update {

struct ExtractLimits {
    int maxEntries = 512;
    qint64 maxEntryBytes = 268435456;    // 256 MiB
    qint64 maxTotalBytes = 1073741824;   // 1 GiB
};

struct ExtractOutcome {
    bool ok = false;
    QString reason;  // why the package was refused, for the log; empty on success
};

// Unpacks archive into destination, which must not exist yet (its parent must). Only stored and deflated regular
// files and folders are accepted; names use "/" and may not climb, start at the root or end an element in a dot
// or blank; central and local headers must agree; sizes and CRCs are checked while writing. Files get mode 0644
// and folders 0755 (less the umask) whatever the archive says. On any failure the destination is removed again,
// and nothing is ever written outside it. cancel, when given, is polled between blocks.
ExtractOutcome extractZip(const QString& archive, const QString& destination, const std::atomic_bool* cancel = nullptr,
                          const ExtractLimits& limits = {});

enum class ExecutableCheck {
    Granted,   // the file is the expected program and may now be executed by its owner, group and others
    Mismatch,  // the file's SHA-256 differs
    Missing,   // no regular file at that path (or a link there)
};

// Hashes the regular file at path through one descriptor and, when its SHA-256 equals expectedSha256 (lower-case
// hex), adds the execute bits on that same descriptor. The only way an unpacked file becomes executable.
ExecutableCheck grantExecutableIfVerified(const QString& path, const QString& expectedSha256);

}  // namespace zoravi::update
