// The saved connections of each user in a real settings file: limits on load and save, the add-or-update of a
// paired computer, and the remark rule.
#include "support/temp_env.h"
#include "record_ids.h"
#include "support/test_main.h"
#include "transfer/pairing/contacts.h"
#include "transfer/pairing/saved_connections.h"

#include <QJsonDocument>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

using namespace zoravi::transfer;
using zoravi::test::hexId;

namespace {

constexpr qlonglong SavedUserId = 5;

// Builds entries with consecutive ids starting at hexId(first): entries(305) yields hexId(0) to
// hexId(304). The position of an entry can thus be read from its id.
QJsonArray entries(int count, int first = 0)
{
    QJsonArray list;
    for (int i = 0; i < count; ++i)
        list.append(QJsonObject { { "id", hexId(first + i) }, { "label", "机" }, { "name", "n" } });
    return list;
}

}  // namespace

class TestSavedConnections : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        QVERIFY(m_dir.isValid());
        m_settingsFile = m_dir.filePath("transfer.ini");
        // The folder is shared by the tests of this class, so the file of the previous test has to
        // go. The test for user zero also depends on starting without a file.
        QFile::remove(m_settingsFile);
        m_env = std::make_unique<zoravi::test::ScopedEnv>("ZORAVI_TRANSFER_SETTINGS", m_settingsFile.toUtf8());
    }

    void cleanup() { m_env.reset(); }

    void loadKeepsValidEntriesUpToTheLimit()
    {
        // Three entries that must be skipped: a malformed id, a bare number, and an id that is
        // wrong just for its upper-case letters.
        QJsonArray stored { QJsonObject { { "id", "NOT-AN-ID" } }, 17, QJsonObject { { "id", hexId(0xab).toUpper() } } };
        for (const QJsonValue& value : entries(305))
            stored.append(value);
        store(QJsonDocument(stored).toJson(QJsonDocument::Compact));
        const QJsonArray loaded = loadConnections(SavedUserId);
        QCOMPARE(loaded.size(), 300);
        QCOMPARE(loaded.first().toObject().value("id").toString(), hexId(0));
        // The limit counts kept entries, not stored positions. Of 308 stored values the first 3
        // are invalid; cutting the raw list at 300 would end at hexId(296), while filtering first
        // ends at hexId(299).
        QCOMPARE(loaded.last().toObject().value("id").toString(), hexId(299));
        // Another user's key is another list.
        QVERIFY(loadConnections(SavedUserId + 1).isEmpty());
    }

    void oversizedOrDamagedValuesReadAsEmpty_data()
    {
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<int>("count");
        const QByteArray head = "[{\"id\":\"" + hexId(1).toLatin1() + "\",\"pad\":\"";
        const QByteArray tail = "\"}]";
        // The padding is computed so that head, padding and tail together make exactly 0x40000 =
        // 262144 bytes, which still loads; the next row has one byte more and reads as empty.
        QTest::newRow("exactly the cap") << head + QByteArray(0x40000 - head.size() - tail.size(), 'x') + tail << 1;
        QTest::newRow("one byte over") << head + QByteArray(0x40001 - head.size() - tail.size(), 'x') + tail << 0;
        QTest::newRow("not json") << QByteArray("[{\"id\":") << 0;
        QTest::newRow("an object") << QByteArray("{\"id\":\"" + hexId(1).toLatin1() + "\"}") << 0;
    }
    void oversizedOrDamagedValuesReadAsEmpty()
    {
        QFETCH(QByteArray, stored);
        QFETCH(int, count);
        store(stored);
        QCOMPARE(loadConnections(SavedUserId).size(), count);
        // The next write replaces what could not be read; a write that would not read back is refused instead of
        // losing the list.
        QCOMPARE(upsertConnection(SavedUserId, { { "id", hexId(9) } }, "新"), count == 0);
        QCOMPARE(loadConnections(SavedUserId).size(), 1);
        QCOMPARE(loadConnections(SavedUserId).first().toObject().value("id").toString(), count == 0 ? hexId(9) : hexId(1));
    }

    void limitsOfSaveAndUpsert()
    {
        // A list over the limit is refused whole rather than cut to 300.
        QVERIFY(!saveConnections(SavedUserId, entries(301)));
        QVERIFY(saveConnections(SavedUserId, entries(300)));
        QVERIFY(!upsertConnection(SavedUserId, { { "id", hexId(1000) }, { "name", "新" } }, "新机"));
        // A full list still accepts a change to an id it already holds. The entry is updated in
        // place, so the size stays 300 and the renamed computer is still last.
        QVERIFY(upsertConnection(SavedUserId, { { "id", hexId(299) }, { "name", "改" } }, "改名"));
        const QJsonArray list = loadConnections(SavedUserId);
        QCOMPARE(list.size(), 300);
        QCOMPARE(list.last().toObject().value("label").toString(), QStringLiteral("改名"));
    }

    void userZeroReadsNothingAndWritesNothing()
    {
        QVERIFY(!saveConnections(0, entries(1)));
        QVERIFY(!upsertConnection(0, { { "id", hexId(1) } }, "机"));
        QVERIFY(loadConnections(0).isEmpty());
        // Not even an empty settings file may be created for user 0.
        QVERIFY(!QFile::exists(m_settingsFile));
    }

    void pairingAgainShowsAHiddenComputerAndKeepsItsProfile()
    {
        const QJsonObject old { { "id", hexId(1) }, { "name", "旧名" }, { "label", "旧备注" }, { "external", false },
                                { "hidden", true }, { "profile_id", "p-1" } };
        QVERIFY(saveConnections(SavedUserId, { QJsonObject { { "id", hexId(0) } }, old }));
        // The name has 90 characters and is expected back cut to 80, and the remark trimmed.
        QVERIFY(upsertConnection(SavedUserId, { { "id", hexId(1) }, { "name", QString(90, QChar(u'名')) }, { "external", true } },
                                 "  新备注  "));
        const QJsonArray list = loadConnections(SavedUserId);
        QCOMPARE(list.size(), 2);
        // Pairing again replaces name, label and external, drops "hidden", keeps "profile_id", and
        // leaves the entry at its old position 1.
        QCOMPARE(list.at(1).toObject(), (QJsonObject { { "id", hexId(1) }, { "name", QString(80, QChar(u'名')) },
                                                      { "label", "新备注" }, { "external", true },
                                                      { "profile_id", "p-1" } }));
        QVERIFY(!upsertConnection(SavedUserId, { { "id", "ABC" } }, "机"));
        QVERIFY(!upsertConnection(SavedUserId, { { "id", hexId(2) } }, "   "));
        // A bad id or a blank remark must leave the stored list exactly as it was.
        QCOMPARE(loadConnections(SavedUserId), list);
    }

    void remarkRule_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::newRow("plain") << "样品室" << true;
        QTest::newRow("spaces around") << "  样品室 " << true;
        QTest::newRow("spaces only") << "    " << false;
        QTest::newRow("empty") << "" << false;
        // 82 characters as typed, 80 once trimmed: the length limit applies to the trimmed text.
        QTest::newRow("80 after trimming") << " " + QString(80, QChar(u'a')) + " " << true;
        QTest::newRow("81 after trimming") << QString(81, QChar(u'a')) << false;
        QTest::newRow("tab inside") << "a\tb" << false;
        QTest::newRow("line break inside") << "a\nb" << false;
        QTest::newRow("delete character") << QStringLiteral("a\x7f") << false;
        QTest::newRow("markup is text") << "<b>A</b>" << true;
    }
    void remarkRule()
    {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        QCOMPARE(Contacts::isValidRemark(text), valid);
    }

private:
    // Writes raw bytes under the user's key, bypassing the checks of saveConnections(), so that
    // tests can plant damaged or oversized values. sync() puts them in the file before the code
    // under test reads it.
    void store(const QByteArray& value)
    {
        QSettings settings(m_settingsFile, QSettings::IniFormat);
        settings.setValue(QStringLiteral("connections/%1").arg(SavedUserId), value);
        settings.sync();
    }

    QTemporaryDir m_dir;
    QString m_settingsFile;
    std::unique_ptr<zoravi::test::ScopedEnv> m_env;
};

ZORAVI_TEST_MAIN(TestSavedConnections)
#include "tst_saved_connections.moc"
