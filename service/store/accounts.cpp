/*
 * Keeps users, their access and refresh tokens, remembered desktop sessions, the slowing of
 * repeated sign-ins and the WeChat states, all through one Store. A sign-in attempt is bracketed
 * by beginLoginAttempt() and finishLoginAttempt(); an access token then opens requests through
 * authenticate() and can be renewed or turned into a desktop session. Renewing retires the old
 * token but stores its successor sealed under it, so a client that lost the answer can ask again
 * within a short grace time. A repeat outside that time, or after the successor was used, is taken
 * for a copied token and ends the session. Tokens are looked up by their hash alone.
 */
#include "service/store/accounts.h"

#include "service/base/credentials.h"

#include <QRegularExpression>
#include <QSqlQuery>

namespace zoravi::service {
namespace {

// Longer presented tokens are refused before anything is hashed or looked up.
constexpr qsizetype MaxBearerBytes = 512;

// Reads by position, so the indexes 0 to 11 must match the order in UserColumns. The query must
// already stand on a row. A NULL phone becomes an empty string.
UserRecord readUser(const QSqlQuery& query)
{
    UserRecord user;
    user.id = query.value(0).toLongLong();
    user.username = query.value(1).toString();
    user.phone = query.value(2).toString();
    user.email = query.value(3).toString();
    user.nickname = query.value(4).toString();
    user.realName = query.value(5).toString();
    user.wechatNickname = query.value(6).toString();
    user.avatarUrl = query.value(7).toString();
    user.wechatAvatar = query.value(8).toString();
    user.balance = query.value(9).toDouble();
    user.disabled = query.value(10).toInt() != 0;
    user.passwordHash = query.value(11).toString();
    return user;
}

// QtSql binds a null QString as NULL; the text columns want "".
QVariant textValue(const QString& text)
{
    return text.isNull() ? QVariant(QString(QLatin1String(""))) : QVariant(text);
}

// A new column goes at the end here and gets the next index in readUser(); one inserted in the
// middle would shift the fields after it.
const char* const UserColumns = "id, username, phone, email, nickname, real_name, wechat_nickname, avatar_url, "
                                "wechat_avatar, balance, disabled, password_hash";

}  // namespace

QString defaultAvatarPath(qint64 userId)
{
    return QStringLiteral("/api/avatars/%1.png").arg(userId);
}

// Run as migration 6. The columns allow NULL, so rows from before it simply have no successor and
// their access tokens count as not yet used. SQLite adds one column per ALTER TABLE, hence the
// separate statements.
QStringList tokenRotationSchema()
{
    return {
        "ALTER TABLE access_tokens ADD COLUMN used_at BIGINT",
        "ALTER TABLE access_tokens ADD COLUMN successor TEXT",
        "ALTER TABLE refresh_tokens ADD COLUMN successor TEXT",
    };
}

// Leaves out the password hash and the disabled flag. User 7 with neither picture gets
// "/api/avatars/7.png"; with only a WeChat picture, avatar_url stays empty.
QJsonObject UserRecord::profileJson() const
{
    return QJsonObject {
        { "id", id },
        { "username", username },
        { "phone", phone },
        { "email", email },
        { "nickname", nickname },
        { "real_name", realName },
        { "wechat_nickname", wechatNickname },
        // Everybody has an avatar: the drawn one until a picture of their own is set.
        { "avatar_url", avatarUrl.isEmpty() && wechatAvatar.isEmpty() ? defaultAvatarPath(id) : avatarUrl },
        { "wechat_avatar", wechatAvatar },
        { "balance", balance },
    };
}

Accounts::Accounts(Store& store, const ServiceConfig& config)
    : m_store(store)
    , m_config(config)
{
}

// Returns the new user's id, or nothing with the reason in *error, which must not be null. The
// cheap checks come first, so the deliberately slow password hash is computed only for input that
// passed them.
std::optional<qint64> Accounts::addUser(const NewUser& user, QString* error)
{
    static const QRegularExpression namePattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[\\p{L}\\p{N}_.@-]{1,64}")));
    if (!namePattern.match(user.username).hasMatch()) {
        *error = QStringLiteral("a user name is 1 to 64 letters, digits or _ . @ -");
        return std::nullopt;
    }
    if (user.password.size() < 8 || user.password.size() > 1024) {
        *error = QStringLiteral("a password has 8 to 1024 characters");
        return std::nullopt;
    }
    // Each value is looked up among both names and phone numbers. That also refuses a name equal
    // to another user's phone number, which the UNIQUE columns, each checked by itself, would let
    // through.
    if (findByLogin(user.username) || (!user.phone.isEmpty() && findByLogin(user.phone))) {
        *error = QStringLiteral("the user name or phone number is taken");
        return std::nullopt;
    }
    const QString hash = hashPassword(user.password, m_config.passwordCost);
    if (hash.isEmpty()) {
        *error = QStringLiteral("the password could not be hashed");
        return std::nullopt;
    }
    // An empty phone is stored as NULL because UNIQUE allows many NULLs but only one empty string.
    // Should the same name be added between the check above and this insert, the UNIQUE column
    // makes the insert fail.
    QSqlQuery query = m_store.prepare(
        QStringLiteral("INSERT INTO users (username, phone, email, nickname, balance, password_hash, created_at) "
                       "VALUES (?, ?, ?, ?, ?, ?, ?) RETURNING id"),
        { user.username, user.phone.isEmpty() ? QVariant() : QVariant(user.phone), textValue(user.email),
          textValue(user.nickname),
          user.balance, hash, m_config.currentTime() });
    // RETURNING, not lastInsertId(): PostgreSQL's driver knows no last row id.
    if (!m_store.exec(query) || !query.next()) {
        *error = m_store.error();
        return std::nullopt;
    }
    return query.value(0).toLongLong();
}

// Disabled users are found too, so the caller has to look at the disabled field. If one user's
// name equals another's phone number, the lower id wins.
std::optional<UserRecord> Accounts::findByLogin(const QString& login)
{
    QSqlQuery query = m_store.prepare(
        QStringLiteral("SELECT %1 FROM users WHERE username = ? OR phone = ? ORDER BY id").arg(QLatin1String(UserColumns)),
        { login, login });
    if (!m_store.exec(query) || !query.next())
        return std::nullopt;
    return readUser(query);
}

std::optional<UserRecord> Accounts::user(qint64 id)
{
    QSqlQuery query = m_store.prepare(
        QStringLiteral("SELECT %1 FROM users WHERE id = ?").arg(QLatin1String(UserColumns)), { id });
    if (!m_store.exec(query) || !query.next())
        return std::nullopt;
    return readUser(query);
}

// Two counters per attempt: one for this account from this address, one for the address across all
// account names.
LoginSubjects LoginSubjects::of(const QString& account, const QString& address)
{
    // The address has no blank, so the pair cannot be read another way.
    return { QStringLiteral("pair:") + address + u' ' + account, QStringLiteral("address:") + address };
}

namespace {

// The wait the sequential rule sets after this many failures: none below the threshold, then doubling up to the cap.
qint64 delayAfter(int failures, int threshold, const ServiceConfig& config)
{
    if (failures < threshold)
        return 0;
    // With a threshold of 5, a first delay of 2 and a cap of 900 seconds, 5 failures give 2, 6
    // give 4, 8 give 16, and 14 give 1024, cut to 900. The limit of 30 doublings keeps the shift
    // within 64 bits.
    const int doublings = qMin(failures - threshold, 30);
    return qMin(config.maxDelaySeconds, config.firstDelaySeconds << doublings);
}

}  // namespace

// Returns 0 when the attempt may go ahead, else the seconds to wait. Each 0 must be followed by
// one finishLoginAttempt() with the same subjects, or the attempt stays pending and lengthens
// later waits. A refused attempt is counted nowhere.
qint64 Accounts::beginLoginAttempt(const LoginSubjects& subjects)
{
    const qint64 now = m_config.currentTime();
    qint64 wait = 0;
    for (const auto& [subject, threshold] : { std::pair { subjects.pair, m_config.failuresBeforeDelay },
                                              std::pair { subjects.address, m_config.addressFailuresBeforeDelay } }) {
        int failures = 0;
        QSqlQuery query = m_store.prepare(
            QStringLiteral("SELECT failures, locked_until FROM login_failures WHERE subject = ?"), { subject });
        if (m_store.exec(query) && query.next()) {
            const qint64 lockedUntil = query.value(1).toLongLong();
            // A lock that has run out gives a negative difference, which qMax() drops.
            wait = qMax(wait, lockedUntil - now);
            // Once failureMemorySeconds have passed since the lock ended, the old failures no
            // longer count, though the row remains.
            if (lockedUntil + m_config.failureMemorySeconds > now)
                failures = query.value(0).toInt();
        }
        // Attempts still being checked are taken for failures: had they been sent one after another, the rule
        // would have stopped the later ones.
        if (const int pending = m_pendingLogins.value(subject); pending > 0)
            wait = qMax(wait, delayAfter(failures + pending, threshold, m_config));
    }
    if (wait > 0)
        return wait;
    // With a threshold of 5 and 3 recorded failures, two attempts at once are admitted; a third
    // sees 3 + 2 = 5 and is told to wait. These counts live in memory, so only attempts going
    // through this object are seen.
    ++m_pendingLogins[subjects.pair];
    ++m_pendingLogins[subjects.address];
    return 0;
}

// Gives back the pending count first and then stores the outcome, so an attempt is not counted
// both as pending and as a failure.
void Accounts::finishLoginAttempt(const LoginSubjects& subjects, bool succeeded)
{
    for (const QString& subject : { subjects.pair, subjects.address }) {
        const auto pending = m_pendingLogins.find(subject);
        // Entries are erased at zero, so the map holds only subjects with an attempt under way.
        if (pending != m_pendingLogins.end() && --*pending <= 0)
            m_pendingLogins.erase(pending);
    }
    if (succeeded)
        clearLoginFailures(subjects);
    else
        recordLoginFailure(subjects);
}

void Accounts::recordLoginFailure(const LoginSubjects& subjects)
{
    const qint64 now = m_config.currentTime();
    for (const auto& [subject, threshold] : { std::pair { subjects.pair, m_config.failuresBeforeDelay },
                                              std::pair { subjects.address, m_config.addressFailuresBeforeDelay } }) {
        int failures = 0;
        QSqlQuery query = m_store.prepare(
            QStringLiteral("SELECT failures, locked_until FROM login_failures WHERE subject = ?"), { subject });
        const bool known = m_store.exec(query) && query.next();
        // After the memory time the count starts over, so this failure becomes the first again.
        if (known && query.value(1).toLongLong() + m_config.failureMemorySeconds > now)
            failures = query.value(0).toInt();
        ++failures;
        // Below the threshold the delay is 0 and locked_until is simply the time of this failure,
        // from which the memory time is then measured.
        const qint64 delay = delayAfter(failures, threshold, m_config);
        // Both statements take their values in the same order: failures, end of the lock, subject.
        m_store.exec(known ? QStringLiteral("UPDATE login_failures SET failures = ?, locked_until = ? WHERE subject = ?")
                           : QStringLiteral("INSERT INTO login_failures (failures, locked_until, subject) VALUES (?, ?, ?)"),
                     { failures, now + delay, subject });
    }
}

void Accounts::clearLoginFailures(const LoginSubjects& subjects)
{
    // The address counter stays, so signing in to one account does not wipe out failures on other
    // accounts from the same address.
    m_store.exec(QStringLiteral("DELETE FROM login_failures WHERE subject = ?"), { subjects.pair });
}

// Accepts a token only while it is neither revoked nor expired, its user is not disabled and its
// session, if it has one, is not revoked. The LEFT JOIN keeps tokens without a session, for which
// the grant's session id is 0.
std::optional<AccessGrant> Accounts::authenticate(const QByteArray& bearer)
{
    if (bearer.isEmpty() || bearer.size() > MaxBearerBytes)
        return std::nullopt;
    const QString hash = tokenHash(bearer);
    const qint64 now = m_config.currentTime();
    QSqlQuery query = m_store.prepare(
        QStringLiteral("SELECT t.user_id, t.session_id, t.used_at FROM access_tokens t JOIN users u ON u.id = t.user_id "
                       "LEFT JOIN desktop_sessions s ON s.id = t.session_id "
                       "WHERE t.token_hash = ? AND t.revoked_at IS NULL AND t.expires_at > ? AND u.disabled = 0 "
                       "AND (t.session_id IS NULL OR s.revoked_at IS NULL)"),
        { hash, now });
    if (!m_store.exec(query) || !query.next())
        return std::nullopt;
    const AccessGrant grant { query.value(0).toLongLong(), query.value(1).toLongLong(), hash };
    // The first use is recorded because it proves that the token reached its holder; from then on
    // the token it replaced can no longer fetch it again.
    if (query.value(2).isNull())
        m_store.exec(QStringLiteral("UPDATE access_tokens SET used_at = ? WHERE token_hash = ? AND used_at IS NULL"),
                     { now, hash });
    return grant;
}

// Looks without marking the token as used. User and session are not checked here; the callers do
// that themselves.
bool Accounts::unusedAccessToken(const QByteArray& token)
{
    QSqlQuery query = m_store.prepare(
        QStringLiteral("SELECT 1 FROM access_tokens WHERE token_hash = ? AND used_at IS NULL AND revoked_at IS NULL "
                       "AND expires_at > ?"),
        { tokenHash(token), m_config.currentTime() });
    return m_store.exec(query) && query.next();
}

// Returns the token itself, which cannot be had from its row later, or an empty array on failure.
// Within a renewal it runs in the caller's transaction, so a rollback removes the row too.
QByteArray Accounts::issueAccessToken(qint64 userId, qint64 sessionId)
{
    const QByteArray token = newToken();
    if (token.isEmpty())
        return {};
    // Session id 0 is stored as NULL, since the column refers to desktop_sessions and 0 is no
    // session there.
    if (!m_store.exec(QStringLiteral("INSERT INTO access_tokens (token_hash, user_id, session_id, expires_at) "
                                     "VALUES (?, ?, ?, ?)"),
                      { tokenHash(token), userId, sessionId > 0 ? QVariant(sessionId) : QVariant(),
                        m_config.currentTime() + m_config.accessTokenSeconds }))
        return {};
    return token;
}

// The grant must come from authenticate() for this same token: its hash picks the row to retire,
// and the token itself seals the successor. The returned grant has no refresh token, as the
// session's one stays as it is.
std::optional<TokenGrant> Accounts::renewAccessToken(const AccessGrant& grant, const QByteArray& accessToken)
{
    if (!m_store.transaction())
        return std::nullopt;
    const QByteArray token = issueAccessToken(grant.userId, grant.sessionId);
    const QString successor = token.isEmpty() ? QString() : sealForHolder(accessToken, token);
    QSqlQuery retire = m_store.prepare(
        QStringLiteral("UPDATE access_tokens SET revoked_at = ?, successor = ? WHERE token_hash = ? AND revoked_at IS NULL"),
        { m_config.currentTime(), successor, grant.tokenHash });
    const bool retired = !successor.isEmpty() && m_store.exec(retire);
    // Another renewal (on this machine or another one sharing the store) retired the token since it was checked:
    // only one successor may live, and this request is then a repeat of that renewal.
    if (retired && retire.numRowsAffected() == 0) {
        // The rollback removes the token just issued before renewAgain() looks up the successor
        // that the other renewal stored.
        m_store.rollback();
        return renewAgain(accessToken);
    }
    if (!retired || !m_store.commit()) {
        m_store.rollback();
        return std::nullopt;
    }
    return TokenGrant { token, {}, grant.userId };
}

// Answers a token that a renewal has already retired: with the same successor if the first answer
// may have been lost, otherwise by ending what grew out of it.
std::optional<TokenGrant> Accounts::renewAgain(const QByteArray& accessToken)
{
    if (accessToken.isEmpty() || accessToken.size() > MaxBearerBytes)
        return std::nullopt;
    const qint64 now = m_config.currentTime();
    const QString hash = tokenHash(accessToken);
    QSqlQuery query = m_store.prepare(
        QStringLiteral("SELECT t.user_id, t.session_id, t.revoked_at, t.successor, u.disabled, s.revoked_at "
                       "FROM access_tokens t JOIN users u ON u.id = t.user_id "
                       "LEFT JOIN desktop_sessions s ON s.id = t.session_id WHERE t.token_hash = ?"),
        { hash });
    if (!m_store.exec(query) || !query.next() || query.value(3).isNull())
        return std::nullopt;  // unknown, or retired otherwise than by a renewal
    const qint64 userId = query.value(0).toLongLong();
    const qint64 sessionId = query.value(1).toLongLong();
    const QByteArray successor = openForHolder(accessToken, query.value(3).toString());
    // Counted from the renewal: with a grace of 30 seconds, a token retired at 1000 is still
    // answered at 1030 but not at 1031.
    const bool inGrace = now - query.value(2).toLongLong() <= m_config.rotationGraceSeconds;
    if (!successor.isEmpty() && inGrace && query.value(4).toInt() == 0 && query.value(5).isNull()
        && unusedAccessToken(successor))
        return TokenGrant { successor, {}, userId };

    // Clearing the successor makes further repeats of this token stop at the NULL check above.
    // With a session the whole session ends; without one, only the direct successor can be
    // revoked.
    m_store.exec(QStringLiteral("UPDATE access_tokens SET successor = NULL WHERE token_hash = ?"), { hash });
    if (sessionId > 0)
        revokeSession(sessionId);
    else if (!successor.isEmpty())
        m_store.exec(QStringLiteral("UPDATE access_tokens SET revoked_at = ? WHERE token_hash = ? AND revoked_at IS NULL"),
                     { now, tokenHash(successor) });
    return std::nullopt;
}

// Turns a signed-in access token into a remembered session. The session, the token's link to it
// and the first refresh token are written in one transaction, so none exists without the others.
// The access token is handed back unchanged.
std::optional<TokenGrant> Accounts::createDesktopSession(const AccessGrant& grant, const QByteArray& accessToken)
{
    const qint64 now = m_config.currentTime();
    if (!m_store.transaction())
        return std::nullopt;
    QSqlQuery insert = m_store.prepare(
        QStringLiteral("INSERT INTO desktop_sessions (user_id, created_at) VALUES (?, ?) RETURNING id"),
        { grant.userId, now });
    const QByteArray refresh = newToken();
    bool ok = m_store.exec(insert) && insert.next() && !refresh.isEmpty();
    // The id has to be read before finish(), which discards the row.
    const qint64 sessionId = ok ? insert.value(0).toLongLong() : 0;
    insert.finish();  // SQLite commits nothing while a statement is still open
    // The presented token now belongs to the session, so that signing out ends it too.
    ok = ok && m_store.exec(QStringLiteral("UPDATE access_tokens SET session_id = ? WHERE token_hash = ?"),
                            { sessionId, grant.tokenHash })
        && m_store.exec(QStringLiteral("INSERT INTO refresh_tokens (token_hash, session_id, expires_at) VALUES (?, ?, ?)"),
                        { tokenHash(refresh), sessionId, now + m_config.refreshTokenSeconds });
    if (!ok || !m_store.commit()) {
        m_store.rollback();
        return std::nullopt;
    }
    return TokenGrant { accessToken, refresh, grant.userId };
}

// Trades a refresh token for a new access and refresh pair; each refresh token can be spent once.
// A spent token is looked at before expiry is checked, so presenting one again outside the grace
// rules ends the session even if it has expired, while an unspent expired token is merely refused.
std::optional<TokenGrant> Accounts::resumeDesktopSession(const QByteArray& refreshToken)
{
    if (refreshToken.isEmpty() || refreshToken.size() > MaxBearerBytes)
        return std::nullopt;
    const qint64 now = m_config.currentTime();
    const QString hash = tokenHash(refreshToken);
    QSqlQuery query = m_store.prepare(
        QStringLiteral("SELECT r.session_id, r.expires_at, r.used_at, s.user_id, s.revoked_at, u.disabled, r.successor "
                       "FROM refresh_tokens r JOIN desktop_sessions s ON s.id = r.session_id "
                       "JOIN users u ON u.id = s.user_id WHERE r.token_hash = ?"),
        { hash });
    if (!m_store.exec(query) || !query.next())
        return std::nullopt;
    const qint64 sessionId = query.value(0).toLongLong();
    const qint64 userId = query.value(3).toLongLong();
    const bool sessionLive = query.value(4).isNull() && query.value(5).toInt() == 0;
    if (!query.value(2).isNull()) {
        // Spent: the same pair again while its answer may have been lost, else a copy at work.
        const QList<QByteArray> pair = query.value(6).isNull()
            ? QList<QByteArray>()
            : openForHolder(refreshToken, query.value(6).toString()).split('\n');
        // The stored pair is repeated only while both of its tokens are still unused; a used one
        // shows that the earlier answer arrived. A successor that is missing or does not open
        // gives no two parts and fails here.
        if (pair.size() == 2 && sessionLive && now - query.value(2).toLongLong() <= m_config.rotationGraceSeconds
            && unusedAccessToken(pair[0])) {
            QSqlQuery next = m_store.prepare(
                QStringLiteral("SELECT 1 FROM refresh_tokens WHERE token_hash = ? AND used_at IS NULL AND expires_at > ?"),
                { tokenHash(pair[1]), now });
            if (m_store.exec(next) && next.next())
                return TokenGrant { pair[0], pair[1], userId };
        }
        m_store.exec(QStringLiteral("UPDATE refresh_tokens SET successor = NULL WHERE token_hash = ?"), { hash });
        revokeSession(sessionId);
        return std::nullopt;
    }
    if (query.value(1).toLongLong() <= now || !sessionLive)
        return std::nullopt;

    if (!m_store.transaction())
        return std::nullopt;
    const QByteArray refresh = newToken();
    // The session's earlier access tokens stop working: the renewal replaces them.
    bool ok = !refresh.isEmpty()
        && m_store.exec(QStringLiteral("UPDATE access_tokens SET revoked_at = ? WHERE session_id = ? AND revoked_at IS NULL"),
                        { now, sessionId });
    // Issued only after the UPDATE above, which would otherwise revoke the new token along with
    // the old ones.
    const QByteArray access = ok ? issueAccessToken(userId, sessionId) : QByteArray();
    // Access token first, refresh token second, joined by a line break; the branch for spent
    // tokens splits them in that order.
    const QString successor = access.isEmpty() ? QString() : sealForHolder(refreshToken, access + '\n' + refresh);
    QSqlQuery spend = m_store.prepare(
        QStringLiteral("UPDATE refresh_tokens SET used_at = ?, successor = ? WHERE token_hash = ? AND used_at IS NULL"),
        { now, successor, hash });
    // Only one of two racing resumes may spend the token.
    ok = ok && !successor.isEmpty() && m_store.exec(spend) && spend.numRowsAffected() == 1
        && m_store.exec(QStringLiteral("INSERT INTO refresh_tokens (token_hash, session_id, expires_at) VALUES (?, ?, ?)"),
                        { tokenHash(refresh), sessionId, now + m_config.refreshTokenSeconds });
    // The loser of a race affects 0 rows and is rolled back, which also undoes its revoking of
    // access tokens. If it asks again in time, it gets the winner's pair.
    if (!ok || !m_store.commit()) {
        m_store.rollback();
        return std::nullopt;
    }
    return TokenGrant { access, refresh, userId };
}

// Only the hash is matched, so a spent or expired refresh token can still sign its session out. An
// unknown token does nothing.
void Accounts::logoutDesktopSession(const QByteArray& refreshToken)
{
    if (refreshToken.isEmpty() || refreshToken.size() > MaxBearerBytes)
        return;
    QSqlQuery query = m_store.prepare(QStringLiteral("SELECT session_id FROM refresh_tokens WHERE token_hash = ?"),
                                      { tokenHash(refreshToken) });
    if (m_store.exec(query) && query.next())
        revokeSession(query.value(0).toLongLong());
}

// Marking the session is enough to stop its refresh tokens and, through the join in
// authenticate(), its access tokens. Rows already revoked keep their time, from which renewAgain()
// measures the grace.
void Accounts::revokeSession(qint64 sessionId)
{
    const qint64 now = m_config.currentTime();
    m_store.exec(QStringLiteral("UPDATE desktop_sessions SET revoked_at = ? WHERE id = ? AND revoked_at IS NULL"),
                 { now, sessionId });
    m_store.exec(QStringLiteral("UPDATE access_tokens SET revoked_at = ? WHERE session_id = ? AND revoked_at IS NULL"),
                 { now, sessionId });
}

bool Accounts::rememberWechatState(const QString& state)
{
    const qint64 now = m_config.currentTime();
    // Expired states are cleared out here, each time a new one is stored.
    m_store.exec(QStringLiteral("DELETE FROM wechat_states WHERE expires_at <= ?"), { now });
    return m_store.exec(QStringLiteral("INSERT INTO wechat_states (state, expires_at) VALUES (?, ?)"),
                        { state, now + m_config.wechatStateSeconds });
}

// Checking and removing are one DELETE, so a state works once: of two callbacks with the same
// state, only one sees an affected row.
bool Accounts::takeWechatState(const QString& state)
{
    QSqlQuery query = m_store.prepare(QStringLiteral("DELETE FROM wechat_states WHERE state = ? AND expires_at > ?"),
                                      { state, m_config.currentTime() });
    return m_store.exec(query) && query.numRowsAffected() == 1;
}

}  // namespace zoravi::service
