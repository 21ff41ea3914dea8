/*
 * Owns one database connection, brings its schema up to date and runs the SQL of the service's
 * other classes. Opening leads through the SQLite settings to the migrations, so a store that
 * opened successfully has the newest schema this program knows. Statements are prepared with
 * positional values and then executed; a caller that needs several to stand or fall together wraps
 * them in transaction() and commit(), and calls rollback() on failure. Failing calls return false
 * or an unusable query and leave their text in m_error, which the next failure overwrites.
 */
#include "service/store.h"

#include "service/accounts.h"
#include "service/cloud_store.h"
#include "service/pairing.h"
#include "service/transfer_tasks.h"

#include <QAtomicInteger>
#include <QDateTime>
#include <QSqlError>
#include <QSqlRecord>
#include <QUuid>

namespace zoravi::service {

// The schema's history in ascending version order, which migrate() depends on: it takes the last
// entry as the newest and runs the entries front to back. A schema change goes into a new entry at
// the end, because an edit to an old entry never reaches a database that has already passed that
// version.
const QList<Migration>& migrations()
{
    static const QList<Migration> list {
        { 1,
          {
              // Accounts: the password only as a slow salted hash; tokens only as their SHA-256 (hex).
              "CREATE TABLE users (id INTEGER PRIMARY KEY, username TEXT NOT NULL UNIQUE, phone TEXT UNIQUE, "
              "email TEXT, nickname TEXT NOT NULL DEFAULT '', real_name TEXT NOT NULL DEFAULT '', "
              "wechat_nickname TEXT NOT NULL DEFAULT '', avatar_url TEXT NOT NULL DEFAULT '', "
              "wechat_avatar TEXT NOT NULL DEFAULT '', balance DOUBLE PRECISION NOT NULL DEFAULT 0, "
              "password_hash TEXT NOT NULL, disabled INTEGER NOT NULL DEFAULT 0, created_at BIGINT NOT NULL)",
              // One remembered desktop sign-in; its refresh tokens rotate, its access tokens die with it.
              "CREATE TABLE desktop_sessions (id INTEGER PRIMARY KEY, user_id INTEGER NOT NULL REFERENCES users(id), "
              "created_at BIGINT NOT NULL, revoked_at BIGINT)",
              "CREATE TABLE refresh_tokens (token_hash TEXT PRIMARY KEY, session_id INTEGER NOT NULL "
              "REFERENCES desktop_sessions(id), expires_at BIGINT NOT NULL, used_at BIGINT)",
              "CREATE TABLE access_tokens (token_hash TEXT PRIMARY KEY, user_id INTEGER NOT NULL REFERENCES users(id), "
              "session_id INTEGER REFERENCES desktop_sessions(id), expires_at BIGINT NOT NULL, revoked_at BIGINT)",
              "CREATE INDEX access_tokens_session ON access_tokens(session_id)",
              // Failed sign-ins per account name and per address, for slowing repeated guesses.
              "CREATE TABLE login_failures (subject TEXT PRIMARY KEY, failures INTEGER NOT NULL, "
              "locked_until BIGINT NOT NULL)",
              // WeChat sign-in states handed out, so that a callback names one of ours.
              "CREATE TABLE wechat_states (state TEXT PRIMARY KEY, expires_at BIGINT NOT NULL)",
          } },
        { 2,
          {
              // Relay tickets, bound to one side of one transfer of one user; only the SHA-256 is kept.
              "CREATE TABLE relay_tickets (token_hash TEXT PRIMARY KEY, transfer_id TEXT NOT NULL, "
              "user_id INTEGER NOT NULL REFERENCES users(id), side TEXT NOT NULL, expires_at BIGINT NOT NULL)",
              // Object store: upload and download grants for one object, open multipart uploads with their parts,
              // finished objects (their bytes stay in the part files of the upload that made them).
              "CREATE TABLE store_grants (token_hash TEXT PRIMARY KEY, kind TEXT NOT NULL, "
              "user_id INTEGER NOT NULL REFERENCES users(id), bucket TEXT NOT NULL, object_key TEXT NOT NULL, "
              "expires_at BIGINT NOT NULL)",
              "CREATE TABLE store_uploads (upload_id TEXT PRIMARY KEY, bucket TEXT NOT NULL, object_key TEXT NOT NULL, "
              "user_id INTEGER NOT NULL, expires_at BIGINT NOT NULL)",
              "CREATE TABLE store_parts (upload_id TEXT NOT NULL, part_number INTEGER NOT NULL, size BIGINT NOT NULL, "
              "md5 TEXT NOT NULL, PRIMARY KEY (upload_id, part_number))",
              "CREATE TABLE store_objects (bucket TEXT NOT NULL, object_key TEXT NOT NULL, upload_id TEXT NOT NULL, "
              "user_id INTEGER NOT NULL, size BIGINT NOT NULL, expires_at BIGINT NOT NULL, "
              "PRIMARY KEY (bucket, object_key))",
          } },
        { 3, cloudSchema() },
        { 4, transferSchema() },
        { 5, pairingSchema() },
        { 6, tokenRotationSchema() },
    };
    return list;
}

Store::~Store()
{
    // The order matters: Qt wants no QSqlDatabase copy left on a connection when it is removed, so
    // the member is replaced by an empty one before removeDatabase().
    if (m_database.isOpen())
        m_database.close();
    m_database = QSqlDatabase();
    if (!m_connectionName.isEmpty())
        QSqlDatabase::removeDatabase(m_connectionName);
}

bool Store::openSqlite(const QString& path)
{
    // Qt replaces an existing connection when a name is added again, so the counter gives each
    // store in the process a name of its own.
    static QAtomicInteger<quint64> counter;
    const QString name = QStringLiteral("zoravi-service-%1").arg(counter.fetchAndAddRelaxed(1));
    QSqlDatabase database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
    database.setDatabaseName(path);
    m_connectionName = name;
    return open(database);
}

bool Store::open(QSqlDatabase database)
{
    m_database = database;
    // A connection passed in from outside lends its name here, so the destructor removes that one
    // as well; openSqlite() has already set the name.
    if (m_connectionName.isEmpty())
        m_connectionName = database.connectionName();
    if (!m_database.open()) {
        m_error = m_database.lastError().text();
        return false;
    }
    // The foreign key switch and the busy timeout belong to the connection, not to the database
    // file, so they are set at each opening. They come before migrate() because SQLite ignores a
    // change of foreign_keys inside a transaction. A locked database is retried for up to 5000 ms
    // before a statement fails.
    if (m_database.driverName() == QLatin1String("QSQLITE")) {
        // Referential checks are off by default in SQLite; WAL lets readers go on while one writes.
        for (const char* pragma : { "PRAGMA foreign_keys = ON", "PRAGMA journal_mode = WAL", "PRAGMA busy_timeout = 5000" }) {
            QSqlQuery query(m_database);
            if (!query.exec(QString::fromLatin1(pragma))) {
                m_error = query.lastError().text();
                return false;
            }
        }
    }
    return migrate();
}

int Store::schemaVersion()
{
    QSqlQuery query(m_database);
    if (!query.exec(QStringLiteral("SELECT MAX(version) FROM schema_version")) || !query.next())
        return 0;
    // On an empty table MAX gives one row holding NULL, which toInt() turns into 0, so a new
    // database starts below version 1.
    return query.value(0).toInt();
}

bool Store::migrate()
{
    if (!exec(QStringLiteral("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER PRIMARY KEY, "
                             "applied_at BIGINT NOT NULL)")))
        return false;
    const int current = schemaVersion();
    const int newest = migrations().isEmpty() ? 0 : migrations().last().version;
    // A database already migrated by a newer program is refused, as this one does not know what
    // its tables look like.
    if (current > newest) {
        m_error = QStringLiteral("the database has schema version %1; this service knows up to %2").arg(current).arg(newest);
        return false;
    }
    // Each migration and its version row share one transaction. If version 3 of 6 fails, versions
    // 1 and 2 stay applied, nothing of 3 remains, and the next start resumes at 3.
    for (const Migration& migration : migrations()) {
        if (migration.version <= current)
            continue;
        if (!transaction())
            return false;
        // After the first failure the remaining statements are skipped, so m_error still names the
        // statement that broke.
        bool ok = true;
        for (const QString& statement : migration.statements)
            ok = ok && exec(statement);
        ok = ok && exec(QStringLiteral("INSERT INTO schema_version (version, applied_at) VALUES (?, ?)"),
                        { migration.version, QDateTime::currentSecsSinceEpoch() });
        if (!ok || !commit()) {
            const QString error = m_error;
            rollback();
            m_error = QStringLiteral("migration %1 failed: %2").arg(migration.version).arg(error);
            return false;
        }
    }
    return true;
}

QSqlQuery Store::prepare(const QString& sql, std::initializer_list<QVariant> values)
{
    QSqlQuery query(m_database);
    // The query is returned even when it could not be prepared, with no values bound, so callers
    // must check the result of executing it.
    if (!query.prepare(sql)) {
        m_error = query.lastError().text();
        return query;
    }
    // Values are bound by position and must follow the order of the question marks in the SQL.
    for (const QVariant& value : values)
        query.addBindValue(value);
    return query;
}

bool Store::exec(QSqlQuery& query)
{
    if (!query.exec()) {
        m_error = query.lastError().text();
        return false;
    }
    return true;
}

bool Store::exec(const QString& sql, std::initializer_list<QVariant> values)
{
    // The query is dropped on return, so this form suits statements whose rows or affected count
    // nobody reads.
    QSqlQuery query = prepare(sql, values);
    return exec(query);
}

bool Store::transaction()
{
    // SQLite refuses to begin a transaction inside another, so a method that opens one must not be
    // called while one is open.
    if (!m_database.transaction()) {
        m_error = m_database.lastError().text();
        return false;
    }
    return true;
}

bool Store::commit()
{
    // A failed commit can leave the transaction open, so callers follow it with rollback().
    if (!m_database.commit()) {
        m_error = m_database.lastError().text();
        return false;
    }
    return true;
}

void Store::rollback()
{
    m_database.rollback();
}

}  // namespace zoravi::service
