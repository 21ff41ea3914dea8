/*
 * Checks run in a fixed order: the binding flags, the token's size, then whatever the tag
 * requires. The first failed check ends the reading with its own text, so a caller gets either an
 * error or a reply whose fields were all checked.
 */
#include "account/token_reply.h"

#include "account/profile.h"
#include "account/stored_session.h"

namespace zoravi::account {
namespace {

const char* const NeedBindWechatText = "此账号需要先到KorvexAI官网完成微信绑定，再回来登录。";
const char* const NeedBindPhoneText = "首次使用微信，请先在官网完成手机号绑定，再回来扫码登录。";
const char* const BadTokenText = "账号服务返回异常，请稍后重试。";
const char* const IncompleteAccountText = "账号信息不完整，请稍后重试。";
const char* const BadRefreshTokenText = "本机登录凭据校验失败，请重新登录。";

// Builds a new TokenReply, so a token already read into the half-filled one never leaves with the
// refusal.
TokenReply refusedTokenReply(const char* text)
{
    TokenReply reply;
    reply.error = QString::fromUtf8(text);
    return reply;
}

}  // namespace

TokenReply readTokenReply(const QString& tag, const QJsonObject& data, qint64 tokenUserId)
{
    if (data.value(QLatin1String("need_bind_wechat")).toBool(false))
        return refusedTokenReply(NeedBindWechatText);
    if (data.value(QLatin1String("need_bind_phone")).toBool(false))
        return refusedTokenReply(NeedBindPhoneText);
    TokenReply reply;
    reply.token = data.value(QLatin1String("token")).toString().toUtf8();
    if (reply.token.isEmpty() || reply.token.size() > MaxTokenBytes)
        return refusedTokenReply(BadTokenText);
    // A "renew" reply keeps this id unchecked; "login" replaces it with the id from the reply, and
    // "remember" and "resume" must name the same one.
    reply.userId = tokenUserId;
    if (tag == QLatin1String("login")) {
        reply.userId = accountId(data.value(QLatin1String("user")).toObject().value(QLatin1String("id")));
        if (reply.userId < 1)
            return refusedTokenReply(IncompleteAccountText);
    }
    if (tag == QLatin1String("remember") || tag == QLatin1String("resume")) {
        reply.refreshToken = data.value(QLatin1String("refresh_token")).toString().toUtf8();
        if (reply.refreshToken.size() != RefreshTokenBytes
            || accountId(data.value(QLatin1String("user_id"))) != reply.userId)
            return refusedTokenReply(BadRefreshTokenText);
    }
    return reply;
}

}  // namespace zoravi::account
