// The service's database: one QtSql connection (SQLite file in the data folder by default, any QtSql driver such
// as QPSQL when several service machines share the store), brought to the current schema by numbered migrations.
// Used from the thread that opened it only.
#pragma once

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <initializer_list>

namespace zoravi::service {

struct Migration {
    int version;
    // Plain SQL with bound values only, in SQLite's words; column types kept to INTEGER, BIGINT, TEXT, DOUBLE
    // PRECISION (an "INTEGER PRIMARY KEY" is an automatic key). PostgreSQL runs them through Store's dialect.
    QStringList statements;
};

// Every migration in order. Later API families append theirs here; an applied migration is never edited.
const QList<Migration>& migrations();

class Store {
public:
    Store() = default;
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Opens (creating when needed) the SQLite file and migrates it. False with error() set on failure, also when
    // the file was written by a newer service.
    bool openSqlite(const QString& path);
    // Opens a PostgreSQL database through QPSQL and migrates it: postgresql://[USER@][HOST][:PORT]/DATABASE, with
    // "?host=/socket/folder" for a unix socket. The password never comes from the URL (it would show in the process
    // list): libpq takes it from PGPASSWORD or ~/.pgpass.
    bool openPostgresql(const QString& url);
    // Opens a connection the caller configured (driver, host, credentials) and migrates it.
    bool open(QSqlDatabase database);
    QString error() const { return m_error; }
    int schemaVersion();

    // A prepared statement with its values bound in order (never spliced into the text).
    QSqlQuery prepare(const QString& sql, std::initializer_list<QVariant> values = {});
    // Prepares, binds and executes; false (and error() set) on failure.
    bool exec(QSqlQuery& query);
    bool exec(const QString& sql, std::initializer_list<QVariant> values = {});

    bool transaction();
    bool commit();
    void rollback();

    QSqlDatabase& database() { return m_database; }
    bool isPostgresql() const { return m_postgresql; }

private:
    bool migrate();
    // The statement in this store's SQL: PostgreSQL's tables get identity keys, 64-bit integers and BYTEA.
    QString dialect(const QString& sql) const;

    QSqlDatabase m_database;
    QString m_connectionName;
    QString m_error;
    bool m_postgresql = false;
};

// Why a --database value cannot be used (empty when it can): only postgresql:// URLs without a password.
QString databaseUrlProblem(const QString& url);

}  // namespace zoravi::service
