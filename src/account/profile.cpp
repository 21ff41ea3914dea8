/*
 * Turns a profile object from the account service into a Profile, or refuses it. profileFromJson()
 * reads the id through accountId() and checks it together with the balance before it fills the
 * record, cutting each text with cut(). accountId() folds whatever it cannot accept into 0, so a
 * single test for a usable id is enough.
 */
#include "account/profile.h"

#include <cmath>
#include <limits>

namespace zoravi::account {
namespace {

QString cut(const QString& text, int limit)
{
    return text.size() > limit ? text.left(limit) : text;
}

}  // namespace

qint64 accountId(const QJsonValue& value)
{
    if (value.isDouble())
        return std::max<qint64>(value.toInteger(0), 0);
    if (!value.isString())
        return 0;
    // Some account records carry the id as text; only plain ASCII digits count.
    const QString text = value.toString();
    // The largest qint64, 9223372036854775807, has 19 digits, so longer text is refused outright;
    // 9999999999999999999 also has 19 digits but overflows, which toLongLong() reports through ok.
    if (text.isEmpty() || text.size() > 19)
        return 0;
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return 0;
    }
    bool ok = false;
    const qint64 id = text.toLongLong(&ok);
    return ok ? id : 0;
}

std::optional<Profile> profileFromJson(const QJsonObject& object, qint64 userId)
{
    const qint64 id = accountId(object.value(QLatin1String("id")));
    // toDouble() would read a text balance as 0, so the type is checked first.
    const QJsonValue balance = object.value(QLatin1String("balance"));
    // The limit is a negated <= so that NaN, for which <= is false, is refused along with
    // infinity.
    if (id <= 0 || id != userId || !balance.isDouble()
        || !(std::abs(balance.toDouble()) <= std::numeric_limits<double>::max()))
        return std::nullopt;

    Profile profile;
    profile.id = id;
    profile.balance = balance.toDouble();
    // The first key with a non-blank text wins: a wechat_nickname of spaces gives way to nickname.
    for (const char* key : { "wechat_nickname", "nickname", "real_name", "username" }) {
        const QString name = object.value(QLatin1String(key)).toString().trimmed();
        if (!name.isEmpty()) {
            profile.displayName = cut(name, MaxDisplayNameChars);
            break;
        }
    }
    profile.username = cut(object.value(QLatin1String("username")).toString(), MaxUsernameChars);
    profile.phone = cut(object.value(QLatin1String("phone")).toString(), MaxPhoneChars);
    profile.email = cut(object.value(QLatin1String("email")).toString(), MaxEmailChars);
    QString avatar = object.value(QLatin1String("avatar_url")).toString();
    if (avatar.isEmpty())
        avatar = object.value(QLatin1String("wechat_avatar")).toString();
    profile.avatarUrl = cut(avatar, MaxAvatarUrlChars);
    return profile;
}

}  // namespace zoravi::account
