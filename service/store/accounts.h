// Users, access tokens, remembered desktop sessions and the slowing of repeated failed sign-ins, over the store.
// Every route that acts for a user learns who that is from authenticate(), never from the request body.
#pragma once

#include "service/base/service_config.h"
#include "service/store/store.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>

namespace zoravi::service {

struct UserRecord {
    qint64 id = 0;
    QString username;
    QString phone;
    QString email;
    QString nickname;
    QString realName;
    QString wechatNickname;
    QString avatarUrl;
    QString wechatAvatar;
    double balance = 0;
    bool disabled = false;
    QString passwordHash;

    // The profile fields the program reads (never the password hash).
    QJsonObject profileJson() const;
};

struct NewUser {
    QString username;
    QString password;
    QString phone;
    QString email;
    QString nickname;
    double balance = 0;
};

// What failed sign-ins count against: the pair of account (its id, or the name asked for when none has it) and
// client address, and the address.
struct LoginSubjects {
    QString pair;
    QString address;

    static LoginSubjects of(const QString& account, const QString& address);
};

// Who a valid bearer token speaks for.
struct AccessGrant {
    qint64 userId = 0;
    qint64 sessionId = 0;  // the desktop session it belongs to, 0 for none
    QString tokenHash;
};

// A freshly issued pair; the refresh token is empty where none was issued.
struct TokenGrant {
    QByteArray accessToken;
    QByteArray refreshToken;
    qint64 userId = 0;
};

// The columns that let a rotated token fetch its successor again (sealed for its holder) and that tell whether a
// successor was used.
QStringList tokenRotationSchema();

// The path of the drawn avatar of a user, relative to the service origin ("/api/avatars/7.png").
QString defaultAvatarPath(qint64 userId);

class Accounts {
public:
    Accounts(Store& store, const ServiceConfig& config);

    // Adds a user; nullopt with *error set when the name is taken or invalid, or the store fails.
    std::optional<qint64> addUser(const NewUser& user, QString* error);
    // By user name, or by phone number.
    std::optional<UserRecord> findByLogin(const QString& login);
    std::optional<UserRecord> user(qint64 id);

    // Seconds a sign-in must still wait before its password is checked; 0 when none. Failures count against the
    // pair of account and address (so that nobody else's failures lock an account's owner out) and against the
    // address alone, with a higher threshold (so that one address cannot go through many accounts). An attempt let
    // through counts as a failure until finishLoginAttempt() settles it, so that guesses sent at once meet the same
    // limit as guesses sent one after another.
    qint64 beginLoginAttempt(const LoginSubjects& subjects);
    void finishLoginAttempt(const LoginSubjects& subjects, bool succeeded);
    void recordLoginFailure(const LoginSubjects& subjects);
    // After a sign-in with the right password: the pair starts afresh, the address keeps its count.
    void clearLoginFailures(const LoginSubjects& subjects);

    // The token's first use is noted: a rotation whose successor was used is over.
    std::optional<AccessGrant> authenticate(const QByteArray& bearer);
    QByteArray issueAccessToken(qint64 userId, qint64 sessionId = 0);
    // A new access token in place of the presented one, which stops working. Only one renewal of a token can
    // retire it, also when several service machines share the store; one that finds it retired already is
    // answered as renewAgain() answers.
    std::optional<TokenGrant> renewAccessToken(const AccessGrant& grant, const QByteArray& accessToken);
    // An access token renewed away, presented for renewal again: within the grace time and before its successor
    // was used, that same successor; otherwise nothing, and the successor (or the desktop session it belongs to)
    // is revoked, since the old token was copied.
    std::optional<TokenGrant> renewAgain(const QByteArray& accessToken);

    // Remembers this computer's sign-in: a desktop session bound to the presented access token, with its first
    // refresh token.
    std::optional<TokenGrant> createDesktopSession(const AccessGrant& grant, const QByteArray& accessToken);
    // Rotates: the presented refresh token is spent and a new pair issued; the session's earlier access tokens stop
    // working. A spent token presented again within the grace time, before anything used its new pair, gets that
    // same pair (the answer may have been lost); presented later it means it was copied: the whole session is
    // revoked.
    std::optional<TokenGrant> resumeDesktopSession(const QByteArray& refreshToken);
    // Revokes the session of the refresh token with every token issued under it; unknown tokens are ignored.
    void logoutDesktopSession(const QByteArray& refreshToken);

    // A WeChat sign-in state handed out, and the check that a callback names one (each can be used once).
    bool rememberWechatState(const QString& state);
    bool takeWechatState(const QString& state);

    QString lastError() const { return m_store.error(); }

private:
    void revokeSession(qint64 sessionId);
    // Whether an access token exists unrevoked and unexpired and nothing has used it yet.
    bool unusedAccessToken(const QByteArray& token);


    Store& m_store;
    const ServiceConfig& m_config;
    // Sign-in attempts let through whose password check has not ended, by subject.
    QHash<QString, int> m_pendingLogins;
};

}  // namespace zoravi::service
