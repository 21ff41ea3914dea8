// The remembered sign-in: one small file per user holding the access token, its user id and the refresh token,
// sealed so that only the same user on the same computer can read it.
#pragma once

#include <QByteArray>
#include <QString>

namespace zoravi::account {

// Limits of the tokens the service issues, checked on sign-in and on loading.
inline constexpr qsizetype MaxTokenBytes = 16384;
inline constexpr qsizetype RefreshTokenBytes = 43;

struct StoredSession {
    QByteArray token;         // 1 to 16,384 bytes when valid
    qint64 userId = 0;        // at least 1 when valid
    QByteArray refreshToken;  // empty or exactly 43 bytes

    bool isEmpty() const { return token.isEmpty() && userId == 0 && refreshToken.isEmpty(); }
    friend bool operator==(const StoredSession&, const StoredSession&) = default;
};

// path unchanged when not empty, else the application's local data location + "/account/session.dpapi".
QString sessionFilePath(const QString& path);

// The stored record, or the empty one when the file is missing, too large, cannot be opened, was sealed for
// another user, service or key, or holds one invalid field.
StoredSession loadStoredSession(const QString& path);

// Writes the record through a save file; false (and any earlier file untouched) when the token is empty or too
// long, the user id is below 1, sealing fails or the file cannot be written.
bool saveStoredSession(const QString& path, const StoredSession& record);

// True when the file is gone afterwards, also when there was none.
bool removeStoredSession(const QString& path);

// Seals (unprotect false) or opens the file's bytes for the current user; empty on failure.
QByteArray protectSessionData(const QByteArray& data, bool unprotect);

}  // namespace zoravi::account
