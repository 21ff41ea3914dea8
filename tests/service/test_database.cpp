/*
 * Turns a data folder into the URL of its own PostgreSQL database when the environment names a
 * server, and creates that database over a short-lived admin connection. Both ways to ask, by
 * config or by program arguments, go through databaseFor(), so they agree on the database for a
 * folder.
 */
#include "test_database.h"

#include <QCryptographicHash>
#include <QDir>
#include <QMutex>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>
#include <QUrlQuery>

namespace zoravi::test {
namespace {

QString server()
{
    return qEnvironmentVariable("ZORAVI_TEST_POSTGRESQL");
}

// A database named after the folder, made on first use.
QString databaseFor(const QString& dataDir)
{
    static QMutex mutex;
    static QSet<QString> made;
    // Cleaned first, so "/tmp/a/../b" and "/tmp/b" give the same name.
    const QByteArray folder = QDir::cleanPath(QDir(dataDir).absolutePath()).toUtf8();
    // 26 characters in all, under PostgreSQL's limit of 63 bytes, and starting with a letter so
    // that it needs no quotes.
    const QString name = QStringLiteral("t_")
        + QString::fromLatin1(QCryptographicHash::hash(folder, QCryptographicHash::Sha256).toHex().left(24));
    QUrl url(server());
    url.setPath(QLatin1Char('/') + name);
    // Held until the database exists: the connection name "test-admin" is shared by all callers.
    const QMutexLocker lock(&mutex);
    if (made.contains(name))
        return url.toString();
    {
        const QUrl base(server());
        const QUrlQuery query(base);
        QSqlDatabase admin = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("test-admin"));
        admin.setHostName(query.queryItemValue(QStringLiteral("host"), QUrl::FullyDecoded));
        admin.setPort(query.queryItemValue(QStringLiteral("port")).toInt());
        admin.setUserName(base.userName());
        admin.setDatabaseName(base.path().mid(1));
        if (!admin.open())
            qFatal("cannot reach the test PostgreSQL server: %s", qPrintable(admin.lastError().text()));
        QSqlQuery create(admin);
        // The name is our own hex digest, never outside text. A database left by an earlier run is reused.
        if (!create.exec(QStringLiteral("CREATE DATABASE %1").arg(name))
            && !create.lastError().text().contains(QLatin1String("already exists")))
            qFatal("cannot create a test database: %s", qPrintable(create.lastError().text()));
        create.finish();
        admin.close();
    }
    // Only after the block above, when no QSqlDatabase or QSqlQuery uses the connection any more.
    QSqlDatabase::removeDatabase(QStringLiteral("test-admin"));
    made.insert(name);
    return url.toString();
}

}  // namespace

bool onPostgresql()
{
    return !server().isEmpty();
}

void useTestDatabase(service::ServiceConfig& config)
{
    if (onPostgresql())
        config.database = databaseFor(config.dataDir);
}

QStringList databaseArguments(const QString& dataDir)
{
    if (!onPostgresql())
        return {};
    return { QStringLiteral("--database"), databaseFor(dataDir) };
}

}  // namespace zoravi::test
