// The account session's profile check: the profile object of an account reply turned into the signed-in user,
// with the id and balance checks and the length limits.
#include "fuzz_driver.h"

#include "account/client.h"
#include "account/profile.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>
#include <cstdlib>

using namespace zoravi;

ZORAVI_FUZZ_SEEDS(account_profile)
{
    // The seeds cover an id as number and as string, both sets of name and avatar keys, the
    // largest qint64 with a huge but finite balance, and a balance given as a string.
    return {
        QByteArray(R"({"id":7,"balance":12.5,"nickname":" a ","username":"u","phone":"1","email":"e","avatar_url":""})"),
        QByteArray(R"({"id":"7","balance":0,"wechat_nickname":"","real_name":"r","wechat_avatar":"https://x/a.png"})"),
        QByteArray(R"({"id":9223372036854775807,"balance":-1e308})"),
        QByteArray(R"({"id":7,"balance":"12.5"})"),
    };
}

ZORAVI_FUZZ_TARGET(account_profile)(const std::uint8_t* data, std::size_t size)
{
    if (size > std::size_t(account::Client::MaxReplyBytes))
        return 0;
    // Bytes that are not a JSON object give an empty object, which then takes the same path with
    // no id.
    const QJsonObject object =
        QJsonDocument::fromJson(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size))).object();
    // A negative id must never come out. Zero may, but the check below allows no profile with it.
    const qint64 id = account::accountId(object.value(QLatin1String("id")));
    if (id < 0)
        std::abort();
    const std::optional<account::Profile> profile = account::profileFromJson(object, id);
    if (!profile)
        return 0;
    // The lengths are QString sizes, so they count UTF-16 units, not bytes.
    if (profile->id <= 0 || !std::isfinite(profile->balance) || profile->displayName.size() > account::MaxDisplayNameChars
        || profile->username.size() > account::MaxUsernameChars || profile->phone.size() > account::MaxPhoneChars
        || profile->email.size() > account::MaxEmailChars || profile->avatarUrl.size() > account::MaxAvatarUrlChars)
        std::abort();
    return 0;
}
