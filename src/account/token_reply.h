// The checks a sign-in, renewal or remembered-session reply must pass before its token is taken: the binding flags,
// the token's size, the user it belongs to and the refresh token that comes with a remembered session.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

namespace zoravi::account {

struct TokenReply {
    // Non-empty: the reply is refused with this text and the session signs out; the fields below are then unset.
    QString error;
    QByteArray token;
    // The user the token belongs to.
    qint64 userId = 0;
    // The new refresh token of a "remember" or "resume" reply, empty for the other tags.
    QByteArray refreshToken;
};

// tag: "login", "renew", "remember" or "resume"; data: the reply's "data" object; tokenUserId: the user of the
// token held now (0 before a sign-in).
TokenReply readTokenReply(const QString& tag, const QJsonObject& data, qint64 tokenUserId);

}  // namespace zoravi::account
