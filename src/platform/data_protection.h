// Per-user protection of small secrets at rest, in place of the Windows data protection API: AES-256-GCM under a
// random 32-byte key kept in a 0600 file inside a 0700 folder that only the current user can reach. The
// description and the caller's entropy are authenticated with the data, so a blob opens only with both.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

namespace zoravi::platform {

// The sealed form of data: a small header (magic, version, description), a fresh nonce, the ciphertext and the
// tag. The key is made on first use in keyFolder. Empty on any failure (folder or key file not private to this
// user, generator or cipher failure).
QByteArray protectData(QByteArrayView data, QByteArrayView description, QByteArrayView entropy,
                       const QString& keyFolder);

// Removes a key file of keyFolder that protects nothing (its mode widened, a link, another owner, a wrong size),
// so that the next protectData makes a new key; whatever the old key sealed can no longer be opened. True when
// such a file was removed; a usable key, a missing one or a folder that is not private is left alone.
bool removeUnusableKey(const QString& keyFolder);

// The data of a blob made by protectData with the same entropy and the key in keyFolder; empty when the blob is
// malformed, was altered, was sealed under another key or entropy, or no usable key exists (none is made here).
QByteArray unprotectData(QByteArrayView blob, QByteArrayView entropy, const QString& keyFolder);

}  // namespace zoravi::platform
