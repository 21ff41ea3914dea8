// The per-user state file: location, size cap, malformed content and failed saves.
#include "transfer/payload/state_store.h"

#include "support/temp_env.h"
#include "support/temp_tree.h"
#include "support/test_main.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QTest>

using namespace zoravi::transfer;

class TestStateStore : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    std::unique_ptr<zoravi::test::ScopedEnv> m_env;

    QString statePath(qint64 user) { return m_dir.filePath(QStringLiteral("transfer-state/%1/state.json").arg(user)); }

private slots:
    void init()
    {
        m_env.reset();  // the old value must be restored before the new one is set
        m_env = std::make_unique<zoravi::test::ScopedEnv>("ZORAVI_TRANSFER_SETTINGS",
                                                          m_dir.filePath(QStringLiteral("transfer.ini")).toUtf8());
    }

    void pathsLieBesideTheSettingsFile()
    {
        const QString id(32, QLatin1Char('c'));
        QCOMPARE(uploadStatePath(42, id), m_dir.filePath(QStringLiteral("transfer-state/42/")) + id + ".upload.json");
        QVERIFY(QFileInfo(m_dir.filePath(QStringLiteral("transfer-state/42"))).isDir());
        QVERIFY(uploadStatePath(42, id.toUpper()).isEmpty());
    }

    void saveAndLoadRoundTrip()
    {
        const QJsonObject state{{"sources", QJsonObject{{"a", QJsonObject{{"size", 5}}}}},
                                {"transport_mode", "relay"}};
        QVERIFY(saveState(7, state));
        QCOMPARE(loadState(7), state);
        QFile file(statePath(7));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        QVERIFY(!bytes.contains(' ') && !bytes.contains('\n'));
        QVERIFY(bytes.startsWith("{\"sources\""));
    }

    void sizeCapAndMalformedContent()
    {
        // A JSON object padded with blanks to exactly the limit is read; one byte more is not.
        const QByteArray object = "{\"transport_mode\":\"relay\"}";
        QByteArray exact = object + QByteArray(4194304 - object.size(), ' ');
        QVERIFY(zoravi::test::writeFile(statePath(8), exact));
        QCOMPARE(loadState(8).value("transport_mode").toString(), QStringLiteral("relay"));
        QVERIFY(zoravi::test::writeFile(statePath(8), exact + ' '));
        QVERIFY(loadState(8).isEmpty());

        for (const QByteArray& bad : {QByteArray("[1,2]"), QByteArray("{\"sources\":{\"a\""), QByteArray()}) {
            QVERIFY(zoravi::test::writeFile(statePath(9), bad));
            QVERIFY(loadState(9).isEmpty());
        }
        QVERIFY(loadState(10).isEmpty());  // missing
    }

    // A file that cannot be used is kept aside under a time-stamped name before the next save could replace it,
    // and the caller learns where; an empty or missing file has nothing to keep.
    void unusableFileIsKeptAside_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("keptAside");
        QTest::newRow("cut off") << QByteArray("{\"sources\":{\"a\"") << true;
        QTest::newRow("array") << QByteArray("[1,2]") << true;
        QTest::newRow("over 4 MiB") << QByteArray("{}") + QByteArray(4194304, ' ') << true;
        QTest::newRow("sources a list") << QByteArray("{\"sources\":[]}") << true;
        QTest::newRow("receipt a text") << QByteArray("{\"receipts\":{\"a\":\"x\"}}") << true;
        QTest::newRow("source a number") << QByteArray("{\"sources\":{\"a\":1}}") << true;
        QTest::newRow("sent paths a list") << QByteArray("{\"sent\":[\"/a\"]}") << true;
        QTest::newRow("removed records a list") << QByteArray("{\"removed_records\":[\"a\"]}") << true;
        QTest::newRow("removed record a text") << QByteArray("{\"removed_records\":{\"a\":\"yes\"}}") << true;
        QTest::newRow("mode a number") << QByteArray("{\"transport_mode\":1}") << true;
        QTest::newRow("no member of ours") << QByteArray("{\"tasks\":5}") << true;
        QTest::newRow("an empty object") << QByteArray("{}") << true;
        QTest::newRow("empty") << QByteArray() << false;
        QTest::newRow("valid") << QByteArray("{\"transport_mode\":\"relay\"}") << false;
        QTest::newRow("valid with every table")
            << QByteArray("{\"sources\":{\"a\":{}},\"receipts\":{},\"sent\":{\"b\":{\"path\":\"/b\"}},"
                          "\"removed_records\":{\"d:a\":true},"
                          "\"transport_mode\":\"direct\",\"own\":[1]}")
            << false;
    }

    void unusableFileIsKeptAside()
    {
        QFETCH(QByteArray, content);
        QFETCH(bool, keptAside);
        const qint64 user = 20;
        QDir(m_dir.filePath(QStringLiteral("transfer-state/20"))).removeRecursively();
        QVERIFY(zoravi::test::writeFile(statePath(user), content));
        QString setAside;
        loadState(user, &setAside);
        QCOMPARE(!setAside.isEmpty(), keptAside);
        QCOMPARE(QFileInfo::exists(statePath(user)), !keptAside);
        if (!keptAside)
            return;
        QVERIFY(QFileInfo(setAside).fileName().startsWith(QStringLiteral("state.json.bad-")));
        QCOMPARE(QFileInfo(setAside).absolutePath(), QFileInfo(statePath(user)).absolutePath());
        QFile aside(setAside);
        QVERIFY(aside.open(QIODevice::ReadOnly));
        QCOMPARE(aside.readAll(), content);

        // Said once: the next load finds nothing to keep aside, and a save no longer touches the kept file.
        QString again;
        QVERIFY(loadState(user, &again).isEmpty());
        QVERIFY(again.isEmpty());
        QVERIFY(saveState(user, QJsonObject{{"a", 1}}));
        QVERIFY(QFileInfo::exists(setAside));

        // A second bad file in the same second gets a name of its own.
        QVERIFY(zoravi::test::writeFile(statePath(user), content));
        loadState(user, &again);
        QVERIFY(!again.isEmpty() && again != setAside);
        QVERIFY(QFileInfo::exists(setAside) && QFileInfo::exists(again));
    }

    void failedSaveLeavesNoPartialFile()
    {
        // The state directory cannot be made: a file stands where its parent folder should be.
        QVERIFY(zoravi::test::writeFile(m_dir.filePath(QStringLiteral("transfer-state/11")), "x"));
        QVERIFY(!saveState(11, QJsonObject{{"a", 1}}));
        QVERIFY(!QFileInfo::exists(statePath(11)));
        // A failed save keeps the previous file: a folder stands in the way of the commit.
        QVERIFY(saveState(12, QJsonObject{{"transport_mode", "relay"}}));
        QVERIFY(QDir().mkpath(statePath(13)));
        QVERIFY(!saveState(13, QJsonObject{{"transport_mode", "direct"}}));
        QCOMPARE(loadState(12).value("transport_mode").toString(), QStringLiteral("relay"));
    }
};

ZORAVI_TEST_GUILESS_MAIN(TestStateStore)
#include "tst_state_store.moc"
