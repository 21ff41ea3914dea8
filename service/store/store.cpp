#include "service/store/store.h"

#include "service/store/accounts.h"
#include "service/store/cloud_store.h"
#include "service/store/pairing.h"
#include "service/store/transfer_tasks.h"

#include <QAtomicInteger>
#include <QDateTime>
#include <QFile>
#include <QSqlError>
#include <QSqlRecord>
#include <QUrl>
#include <QUrlQuery>
#include <QUuid>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zoravi::service {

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
    if (m_database.isOpen())
        m_database.close();
    m_database = QSqlDatabase();
    if (!m_connectionName.isEmpty())
        QSqlDatabase::removeDatabase(m_connectionName);
}

bool Store::openSqlite(const QString& path)
{
    // Only the service's own user may read the store: the file is made 0600 before SQLite opens it, and SQLite
    // gives its -wal and -shm files the database file's mode. A store from before is brought to the same mode.
    const QByteArray name8 = QFile::encodeName(path);
    const int fd = ::open(name8.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        m_error = QStringLiteral("cannot open the database %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    ::fchmod(fd, 0600);
    ::close(fd);
    for (const char* suffix : { "-wal", "-shm" })
        ::chmod((name8 + suffix).constData(), 0600);

    static QAtomicInteger<quint64> counter;
    const QString name = QStringLiteral("zoravi-service-%1").arg(counter.fetchAndAddRelaxed(1));
    QSqlDatabase database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
    database.setDatabaseName(path);
    m_connectionName = name;
    return open(database);
}

QString databaseUrlProblem(const QString& text)
{
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || (url.scheme() != QLatin1String("postgresql") && url.scheme() != QLatin1String("postgres")))
        return QStringLiteral("--database wants a postgresql://[USER@][HOST][:PORT]/DATABASE URL");
    if (!url.password().isEmpty())
        return QStringLiteral("--database takes no password; give it in PGPASSWORD or ~/.pgpass");
    const QString name = url.path().mid(1);
    if (!url.path().startsWith(u'/') || name.isEmpty() || name.contains(u'/'))
        return QStringLiteral("--database names no database");
    for (const auto& [key, value] : QUrlQuery(url).queryItems(QUrl::FullyDecoded)) {
        if (key != QLatin1String("host") && key != QLatin1String("port") && key != QLatin1String("sslmode"))
            return QStringLiteral("--database: unknown parameter %1").arg(key);
    }
    return {};
}

bool Store::openPostgresql(const QString& text)
{
    m_error = databaseUrlProblem(text);
    if (!m_error.isEmpty())
        return false;
    if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QPSQL"))) {
        m_error = QStringLiteral("Qt's PostgreSQL driver (QPSQL, Debian package libqt6sql6-psql) is not installed");
        return false;
    }
    const QUrl url(text);
    const QUrlQuery query(url);
    static QAtomicInteger<quint64> counter;
    const QString name = QStringLiteral("zoravi-service-pg-%1").arg(counter.fetchAndAddRelaxed(1));
    QSqlDatabase database = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
    m_connectionName = name;
    const QString host = query.hasQueryItem(QStringLiteral("host"))
        ? query.queryItemValue(QStringLiteral("host"), QUrl::FullyDecoded)
        : url.host(QUrl::FullyDecoded);
    if (!host.isEmpty())
        database.setHostName(host);
    const int port = query.hasQueryItem(QStringLiteral("port")) ? query.queryItemValue(QStringLiteral("port")).toInt()
                                                                 : url.port(-1);
    if (port > 0)
        database.setPort(port);
    if (!url.userName().isEmpty())
        database.setUserName(url.userName(QUrl::FullyDecoded));
    database.setDatabaseName(url.path(QUrl::FullyDecoded).mid(1));
    QStringList options { QStringLiteral("connect_timeout=10") };
    if (query.hasQueryItem(QStringLiteral("sslmode")))
        options << QStringLiteral("sslmode=") + query.queryItemValue(QStringLiteral("sslmode"));
    database.setConnectOptions(options.join(u';'));
    return open(database);
}

QString Store::dialect(const QString& sql) const
{
    if (!m_postgresql || !sql.startsWith(QLatin1String("CREATE TABLE")))
        return sql;
    QString translated = sql;
    // SQLite's automatic key is an identity column there; every integer 64 bits wide, as SQLite's are.
    translated.replace(QLatin1String("INTEGER PRIMARY KEY"), QLatin1String("BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY"));
    translated.replace(QLatin1String("INTEGER"), QLatin1String("BIGINT"));
    translated.replace(QLatin1String("BLOB"), QLatin1String("BYTEA"));
    return translated;
}

bool Store::open(QSqlDatabase database)
{
    m_database = database;
    m_postgresql = database.driverName() == QLatin1String("QPSQL");
    if (m_connectionName.isEmpty())
        m_connectionName = database.connectionName();
    if (!m_database.open()) {
        m_error = m_database.lastError().text();
        return false;
    }
    if (m_postgresql) {
        // Notices ("relation already exists, skipping" of every start's migrations) are no news to the service's
        // log; warnings and errors still are.
        QSqlQuery query(m_database);
        if (!query.exec(QStringLiteral("SET client_min_messages = warning"))) {
            m_error = query.lastError().text();
            return false;
        }
    }
    if (m_database.driverName() == QLatin1String("QSQLITE")) {
        // Referential checks are off by default in SQLite; WAL lets readers go on while one writes, and with it
        // NORMAL syncs the log at checkpoints rather than at every commit (a power cut may lose the last commits,
        // never the database).
        for (const char* pragma : { "PRAGMA foreign_keys = ON", "PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL",
                                    "PRAGMA busy_timeout = 5000" }) {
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
    return query.value(0).toInt();
}

bool Store::migrate()
{
    if (!exec(QStringLiteral("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER PRIMARY KEY, "
                             "applied_at BIGINT NOT NULL)")))
        return false;
    const int current = schemaVersion();
    const int newest = migrations().isEmpty() ? 0 : migrations().last().version;
    if (current > newest) {
        m_error = QStringLiteral("the database has schema version %1; this service knows up to %2").arg(current).arg(newest);
        return false;
    }
    for (const Migration& migration : migrations()) {
        if (migration.version <= current)
            continue;
        if (!transaction())
            return false;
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
    if (!query.prepare(dialect(sql))) {
        m_error = query.lastError().text();
        return query;
    }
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
    if (values.size() == 0) {
        // Run as it is: PostgreSQL's driver prepares with the PREPARE statement, which takes no CREATE or ALTER.
        QSqlQuery query(m_database);
        if (!query.exec(dialect(sql))) {
            m_error = query.lastError().text();
            return false;
        }
        return true;
    }
    QSqlQuery query = prepare(sql, values);
    return exec(query);
}

bool Store::transaction()
{
    if (!m_database.transaction()) {
        m_error = m_database.lastError().text();
        return false;
    }
    return true;
}

bool Store::commit()
{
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
