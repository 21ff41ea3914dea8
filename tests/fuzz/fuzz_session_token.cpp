// The checks the session runs on the "data" of a sign-in, renewal or remembered-session reply before it takes the
// token: binding flags, token size, user id (a number or a digit string) and the refresh token. The first byte
// picks the tag and the user id held now; the rest is the "data" object as JSON.
#include "fuzz_driver.h"

#include "account/stored_session.h"
#include "account/token_reply.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <cstdlib>

using namespace zoravi;

namespace {

const char* const TokenTags[] = { "login", "renew", "remember", "resume" };
const qint64 HeldUserIds[] = { 0, 7, 9007199254740993LL, -1 };

QByteArray tokenInput(char pick, const QJsonObject& data)
{
    return QByteArray(1, pick) + QJsonDocument(data).toJson(QJsonDocument::Compact);
}

}  // namespace

ZORAVI_FUZZ_SEEDS(session_token)
{
    const QString refresh(43, u'r');
    return {
        tokenInput(0, { { "token", "abc" }, { "user", QJsonObject { { "id", 7 } } } }),
        tokenInput(0, { { "token", "abc" }, { "user", QJsonObject { { "id", "12" } } } }),
        tokenInput(1 + 4, { { "token", "abc" } }),
        tokenInput(2 + 4, { { "token", "abc" }, { "refresh_token", refresh }, { "user_id", 7 } }),
        tokenInput(3 + 4, { { "token", "abc" }, { "refresh_token", refresh }, { "user_id", "7" } }),
        tokenInput(0, { { "need_bind_wechat", true }, { "token", "abc" } }),
        tokenInput(0, { { "need_bind_phone", true } }),
    };
}

ZORAVI_FUZZ_TARGET(session_token)(const std::uint8_t* data, std::size_t size)
{
    if (size < 1 || size > 262145)
        return 0;
    const QString tag = QString::fromLatin1(TokenTags[data[0] % 4]);
    const qint64 held = HeldUserIds[(data[0] / 4) % 4];
    const QJsonObject object =
        QJsonDocument::fromJson(QByteArray(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1))).object();

    const account::TokenReply reply = account::readTokenReply(tag, object, held);
    if (!reply.error.isEmpty()) {
        if (!reply.token.isEmpty() || !reply.refreshToken.isEmpty())
            std::abort();
        return 0;
    }
    if (reply.token.isEmpty() || reply.token.size() > account::MaxTokenBytes)
        std::abort();
    if (tag == QLatin1String("login") ? reply.userId < 1 : reply.userId != held)
        std::abort();
    const bool remembered = tag == QLatin1String("remember") || tag == QLatin1String("resume");
    if (remembered ? reply.refreshToken.size() != account::RefreshTokenBytes : !reply.refreshToken.isEmpty())
        std::abort();
    if (object.value(QLatin1String("need_bind_wechat")).toBool(false) || object.value(QLatin1String("need_bind_phone")).toBool(false))
        std::abort();
    return 0;
}
