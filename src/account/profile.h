// The signed-in user as the desktop program shows it, and the one check that turns the account API's profile
// object into that record.
#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>

namespace zoravi::account {

struct Profile {
    qint64 id = 0;  // above 0 when signed in
    QString displayName;
    double balance = 0;  // the credit balance
    QString username;
    QString phone;
    QString email;
    QString avatarUrl;

    friend bool operator==(const Profile&, const Profile&) = default;
};

// Length limits in UTF-16 code units.
inline constexpr int MaxDisplayNameChars = 80;
inline constexpr int MaxUsernameChars = 128;
inline constexpr int MaxPhoneChars = 32;
inline constexpr int MaxEmailChars = 254;
inline constexpr int MaxAvatarUrlChars = 4096;

// A JSON number without fraction or a string of ASCII digits, as a 64-bit integer; 0 for anything else (a
// negative number, a fraction, a value past the 64-bit range, another type).
qint64 accountId(const QJsonValue& value);

// The profile record of object, or nullopt unless its "id" equals userId (above 0) and its "balance" is a finite
// JSON number. Texts are cut to their limits; only the display name is trimmed.
std::optional<Profile> profileFromJson(const QJsonObject& object, qint64 userId);

}  // namespace zoravi::account
