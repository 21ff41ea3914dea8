/*
 * Checks what a Store does with the SQLite file it is given: a fresh path is brought to the newest
 * version in migrations(), a reopened file keeps its rows, and a file with a newer schema or no
 * database in it is refused with an error text. Each case has a temporary folder of its own, so no
 * state passes between them. Cases that prepare a file and then reopen it do the first part in an
 * inner block, so that its Store or connection is gone before the second one opens the same path.
 */
#include "service/store/store.h"
#include "support/test_main.h"

#include <QFile>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

using namespace zoravi::service;

class TestStore : public QObject {
    Q_OBJECT

private slots:
    void migratesOnceAndKeepsData()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("service.sqlite");
        // Taking the last entry as the newest relies on migrations() being sorted by ascending
        // version.
        const int newest = migrations().last().version;
        {
            Store store;
            QVERIFY2(store.openSqlite(path), qPrintable(store.error()));
            QCOMPARE(store.schemaVersion(), newest);
            // Values are bound, so text that looks like SQL is stored as it is.
            const QString name = QStringLiteral("x'); DROP TABLE users; --");
            QVERIFY(store.exec("INSERT INTO users (username, password_hash, created_at) VALUES (?, ?, ?)",
                               { name, "h", 1 }));
        }
        Store again;
        QVERIFY2(again.openSqlite(path), qPrintable(again.error()));
        QCOMPARE(again.schemaVersion(), newest);
        QSqlQuery query = again.prepare("SELECT username FROM users");
        QVERIFY(again.exec(query));
        QVERIFY(query.next());
        QCOMPARE(query.value(0).toString(), QStringLiteral("x'); DROP TABLE users; --"));
        // One row is kept per migration, so the second open must not have recorded any of them
        // again.
        QSqlQuery versions = again.prepare("SELECT COUNT(*) FROM schema_version");
        QVERIFY(again.exec(versions) && versions.next());
        QCOMPARE(versions.value(0).toInt(), migrations().size());
    }

    void refusesNewerSchema()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("service.sqlite");
        {
            Store store;
            QVERIFY(store.openSqlite(path));
            // Poses as a file from a later program: if the last known version were 7, this row
            // would say 8.
            QVERIFY(store.exec("INSERT INTO schema_version (version, applied_at) VALUES (?, ?)",
                               { migrations().last().version + 1, 0 }));
        }
        Store newer;
        QVERIFY(!newer.openSqlite(path));
        QVERIFY(newer.error().contains("schema version"));
    }

    void refusesWhatIsNoDatabase()
    {
        QTemporaryDir dir;
        QFile file(dir.filePath("service.sqlite"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        // SQLite reads the header only when a statement runs, so opening such a file succeeds at
        // first; the refusal has to come from work openSqlite() does afterwards.
        file.write(QByteArray(4096, 'z'));
        file.close();
        Store store;
        QVERIFY(!store.openSqlite(file.fileName()));
        QVERIFY(!store.error().isEmpty());
    }

    void transferDevicesSurviveTheirReKeying()
    {
        // A store left by a service that keyed devices by id alone: its devices are kept, and from then on the same
        // computer id may be announced by a second account.
        QTemporaryDir dir;
        const QString path = dir.filePath("service.sqlite");
        {
            QSqlDatabase old = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("old"));
            old.setDatabaseName(path);
            QVERIFY(old.open());
            QSqlQuery query(old);
            QVERIFY(query.exec("CREATE TABLE schema_version (version INTEGER PRIMARY KEY, applied_at BIGINT NOT NULL)"));
            for (const Migration& migration : migrations()) {
                // Stops after version 4, which again needs ascending order, and leaves the later
                // migrations for openSqlite() to apply.
                if (migration.version > 4)
                    break;
                for (const QString& statement : migration.statements)
                    QVERIFY2(query.exec(statement), qPrintable(statement));
                QVERIFY(query.exec(QStringLiteral("INSERT INTO schema_version VALUES (%1, 0)").arg(migration.version)));
            }
            // User 2 has no device yet; it is there to announce 'd1' a second time below.
            QVERIFY(query.exec("INSERT INTO users (id, username, password_hash, created_at) VALUES (1, 'a', 'h', 0), "
                               "(2, 'b', 'h', 0)"));
            QVERIFY(query.exec("INSERT INTO transfer_devices (id, user_id, name, endpoints, last_seen) "
                               "VALUES ('d1', 1, '设计室', '[]', 42)"));
            query.finish();
            old.close();
        }
        // Qt wants every QSqlDatabase and QSqlQuery of a connection gone before its removal, hence
        // the block that ends above.
        QSqlDatabase::removeDatabase(QStringLiteral("old"));

        Store store;
        QVERIFY2(store.openSqlite(path), qPrintable(store.error()));
        QCOMPARE(store.schemaVersion(), migrations().last().version);
        QSqlQuery kept = store.prepare("SELECT user_id, name, endpoints, last_seen FROM transfer_devices WHERE id = 'd1'");
        QVERIFY(store.exec(kept) && kept.next());
        QCOMPARE(kept.value(0).toInt(), 1);
        QCOMPARE(kept.value(1).toString(), QStringLiteral("设计室"));
        QCOMPARE(kept.value(3).toLongLong(), 42);
        QVERIFY(store.exec("INSERT INTO transfer_devices (id, user_id, name, endpoints, last_seen) VALUES ('d1', 2, 'x', '[]', 1)"));
        // The same id and user once more must fail: the key was widened by the account, not
        // dropped.
        QVERIFY(!store.exec("INSERT INTO transfer_devices (id, user_id, name, endpoints, last_seen) VALUES ('d1', 2, 'y', '[]', 2)"));
    }

    void foreignKeysAreEnforced()
    {
        QTemporaryDir dir;
        Store store;
        QVERIFY(store.openSqlite(dir.filePath("s.sqlite")));
        // No user 999 exists. SQLite by default checks foreign keys only on connections that
        // switch them on.
        QVERIFY(!store.exec("INSERT INTO desktop_sessions (user_id, created_at) VALUES (?, ?)", { 999, 1 }));
    }
};

ZORAVI_TEST_GUILESS_MAIN(TestStore)
#include "tst_store.moc"
