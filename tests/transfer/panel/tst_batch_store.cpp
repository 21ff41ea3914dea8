// The stored batch table: where it lives, what survives a restart, what a damaged or oversize file loads as, and
// the peer key and finished-state tests the grouping rests on.
#include "transfer/panel/batch_store.h"
#include "record_ids.h"
#include "stream_fixture.h"
#include "transfer/payload/file.h"

#include "support/temp_env.h"
#include "support/temp_tree.h"
#include "support/test_main.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace zoravi::transfer;
using zoravi::test::ScopedEnv;
using zoravi::test::hexId;
using zoravi::test::peerA;
using zoravi::test::readBytes;
using zoravi::test::storeDevice;

namespace {

// Builds only the fields that these tests rely on. The peer of an outgoing task sits in
// "recipient", the field batchPeerKey() reads for that direction, and no "sender" is set.
QJsonObject outgoingTask(int n, const QString& state = QStringLiteral("transferring"))
{
    return {{"id", hexId(n)}, {"outgoing", true}, {"recipient", peerA}, {"state", state}};
}

// Mirror of outgoingTask(): the same peerA, but under "sender". The peer key then ends in
// ":receive" instead of ":send", although the other computer is the same.
QJsonObject incomingTask(int n, const QString& state = QStringLiteral("transferring"))
{
    return {{"id", hexId(n)}, {"outgoing", false}, {"sender", peerA}, {"state", state}};
}

}  // namespace

// All slots share one temporary data folder, so they stay independent by using different user
// numbers: 41 and 42, 43, 44, 45 and 46. A new slot that writes a table needs a number of its own,
// or it will find another slot's file.
class TestBatchStore : public QObject {
    Q_OBJECT

private:
    // Declared before the two environment guards so that it is destroyed after them: members are
    // destroyed in reverse order, and the folder is removed last.
    QTemporaryDir m_root;
    std::unique_ptr<ScopedEnv> m_xdg;
    std::unique_ptr<ScopedEnv> m_settings;

    // The real default location of the settings file, below this test's private data folder.
    QString storePath(qint64 user, const QString& deviceId = storeDevice) const
    {
        // Spelled out here rather than taken from BatchStore::path(), so a change of layout fails
        // the test. User 41 gives "transfer-state/41/batches-<device>.json" beside the settings
        // file.
        return QFileInfo(settingsPath()).absolutePath() + QStringLiteral("/transfer-state/%1/batches-%2.json")
                                                               .arg(user)
                                                               .arg(deviceId);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_root.isValid());
        m_xdg = std::make_unique<ScopedEnv>("XDG_DATA_HOME", m_root.filePath(QStringLiteral("xdg")).toUtf8());
        m_settings = std::make_unique<ScopedEnv>("ZORAVI_TRANSFER_SETTINGS", QByteArray());
        // Guards the real user data: if the settings path does not resolve below the temporary
        // folder, initTestCase() fails and Qt Test runs none of the slots that write files.
        QVERIFY(settingsPath().startsWith(m_root.filePath(QStringLiteral("xdg/"))));
    }

    void groupsSurviveARestartInTheirOwnFile()
    {
        // Tasks 1 and 2 share the key peerA + ":send", while task 3 has peerA + ":receive". One
        // peer thus covers both directions.
        const QJsonArray tasks{outgoingTask(1), outgoingTask(2), incomingTask(3)};
        QString sentGroup;
        QString receivedGroup;
        {
            // The inner scope destroys this store before the next one loads, so the ids compared
            // below can only have come from disk. There is no explicit load() or save(): update()
            // picks the file for the user and device and writes it, which is why the table is
            // already clean afterwards.
            BatchStore store;
            store.update(41, storeDevice, tasks);
            QCOMPARE(store.path(), storePath(41));
            QVERIFY(!store.isDirty());
            sentGroup = store.groupOf(hexId(1));
            receivedGroup = store.groupOf(hexId(3));
            QVERIFY(isValidId(sentGroup));
            QVERIFY(isValidId(receivedGroup));
        }
        QVERIFY(QFileInfo::exists(storePath(41)));

        BatchStore restarted;
        restarted.load(41, storeDevice);
        QCOMPARE(restarted.groupOf(hexId(1)), sentGroup);
        QCOMPARE(restarted.groupOf(hexId(2)), sentGroup);
        QCOMPARE(restarted.groupOf(hexId(3)), receivedGroup);

        // After a restart nothing is open any more: a sender's next task opens a new group once its earlier
        // tasks are finished, and the stored groups stay as they were.
        restarted.update(41, storeDevice, {outgoingTask(1, "completed"), outgoingTask(2, "completed"),
                                      incomingTask(3, "completed"), incomingTask(4)});
        QCOMPARE(restarted.groupOf(hexId(1)), sentGroup);
        QCOMPARE(restarted.groupOf(hexId(3)), receivedGroup);
        QVERIFY(isValidId(restarted.groupOf(hexId(4))));
        QVERIFY(restarted.groupOf(hexId(4)) != receivedGroup);

        // Another user's and another computer's tables are other files.
        BatchStore other;
        other.load(42, storeDevice);
        QVERIFY(other.groups().isEmpty());
        // Same user, different device. The store is reused on purpose, as each load() switches it
        // to the table of the given pair.
        other.load(41, QStringLiteral("e0e0e0e0e0e0e0e0e0e0e0e0e0e0e0e0"));
        QVERIFY(other.groups().isEmpty());
    }

    void savedFileIsOneCompactLineInKeyOrder()
    {
        BatchStore store;
        store.load(43, storeDevice);
        const QString group(32, QLatin1Char('f'));
        // Written with "version" first and task 2 before task 1, the reverse of the order expected
        // after saving.
        zoravi::test::writeFile(storePath(43),
                                "{\"version\":1,\"groups\":{\"" + hexId(2).toLatin1() + "\":\"" + group.toLatin1()
                                    + "\",\"" + hexId(1).toLatin1() + "\":\"" + group.toLatin1() + "\"}}");
        // The file appeared after the first load, so it has to be loaded again. Finding two groups
        // shows that a repeated load for the same user and device reads the disk again.
        store.load(43, storeDevice);
        QCOMPARE(store.groups().size(), 2);
        // Nothing has changed since the load, yet an explicit save() still writes the file; the
        // comparison below depends on that.
        QVERIFY(store.save());
        QCOMPARE(readBytes(storePath(43)),
                 "{\"groups\":{\"" + hexId(1).toLatin1() + "\":\"" + group.toLatin1() + "\",\"" + hexId(2).toLatin1()
                     + "\":\"" + group.toLatin1() + "\"},\"version\":1}");
    }

    void damagedOrOversizeFilesLoadAsEmpty_data()
    {
        const QByteArray good = "\"" + hexId(1).toLatin1() + "\":\"" + QByteArray(32, 'b') + "\"";
        const QByteArray valid = "{\"version\":1,\"groups\":{" + good + "}}";
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QStringList>("kept");
        QTest::newRow("valid") << valid << QStringList{hexId(1)};
        // Trailing spaces are legal JSON, so this row and the next differ only in length. Here the
        // total is exactly batchFileLimit and the entry is kept; one more space and the whole file
        // counts as empty.
        QTest::newRow("padded to exactly the limit")
            << valid + QByteArray(int(batchFileLimit) - valid.size(), ' ') << QStringList{hexId(1)};
        QTest::newRow("one byte over the limit")
            << valid + QByteArray(int(batchFileLimit) + 1 - valid.size(), ' ') << QStringList{};
        QTest::newRow("version as text") << "{\"version\":\"1\",\"groups\":{" + good + "}}" << QStringList{};
        QTest::newRow("version 2") << "{\"version\":2,\"groups\":{" + good + "}}" << QStringList{};
        QTest::newRow("groups not an object") << QByteArray("{\"version\":1,\"groups\":[1]}") << QStringList{};
        // Dropping three bytes removes the closing quote and both braces. The group id still has
        // its 32 characters, but the document no longer parses, so nothing is salvaged from it.
        QTest::newRow("cut short") << valid.left(valid.size() - 3) << QStringList{};
        QTest::newRow("not an object") << QByteArray("[1,2]") << QStringList{};
        // A bad entry drops only itself. Task 2 has an upper-case group id, task 3 one of 31
        // characters, task 4 a number, and 0xabc supplies letters so that upper-casing really
        // alters the key. Task 6 comes last to show that reading goes on after the bad ones.
        QTest::newRow("bad entries among good ones")
            << "{\"version\":1,\"groups\":{" + good + ",\"" + hexId(2).toLatin1() + "\":\"" + QByteArray(32, 'B')
                   + "\",\"" + hexId(3).toLatin1() + "\":\"" + QByteArray(31, 'b') + "\",\"" + hexId(4).toLatin1()
                   + "\":7,\"" + hexId(0xabc).toUpper().toLatin1() + "\":\"" + QByteArray(32, 'b') + "\",\""
                   + hexId(6).toLatin1() + "\":\"" + QByteArray(32, 'c') + "\"}}"
            << QStringList{hexId(1), hexId(6)};
    }

    void damagedOrOversizeFilesLoadAsEmpty()
    {
        QFETCH(QByteArray, content);
        QFETCH(QStringList, kept);
        QVERIFY(zoravi::test::writeFile(storePath(44), content));
        BatchStore store;
        store.load(44, storeDevice);
        // List comparison is sensitive to order, so each row must name its kept ids in the order
        // keys() returns them.
        QCOMPARE(store.groups().keys(), kept);
        // Holds even for rows where entries were dropped: what load() discards does not count as a
        // change waiting to be saved.
        QVERIFY(!store.isDirty());
        // Loading never rewrites the file; the next successful save replaces it.
        QCOMPARE(readBytes(storePath(44)), content);
    }

    void noUserOrInvalidDeviceNamesNoFile_data()
    {
        QTest::addColumn<qint64>("user");
        QTest::addColumn<QString>("deviceId");
        QTest::newRow("signed out") << qint64(0) << storeDevice;
        QTest::newRow("negative user") << qint64(-3) << storeDevice;
        QTest::newRow("upper-case device") << qint64(45) << storeDevice.toUpper();
        // The device id becomes part of the file name, so an id with slashes could point outside
        // the user's folder. User 45 is valid, which leaves the device id as the only reason for
        // refusal.
        QTest::newRow("device with a path") << qint64(45) << QStringLiteral("../../../../../../../tmp/x");
        QTest::newRow("empty device") << qint64(45) << QString();
    }

    void noUserOrInvalidDeviceNamesNoFile()
    {
        QFETCH(qint64, user);
        QFETCH(QString, deviceId);
        const QString stateRoot = QFileInfo(settingsPath()).absolutePath() + QStringLiteral("/transfer-state/");
        BatchStore store;
        // Without a valid user and device the tasks are not grouped even in memory, as the empty
        // groups() below shows.
        store.update(user, deviceId, {outgoingTask(1), incomingTask(2)});
        QVERIFY(store.path().isEmpty());
        QVERIFY(store.groups().isEmpty());
        QVERIFY(store.groupOf(hexId(1)).isEmpty());
        QVERIFY(!store.save());
        // Not even the user's folder may be created. This check needs user numbers that no other
        // slot writes under.
        QVERIFY(!QFileInfo::exists(stateRoot + QString::number(user)));
    }

    void failedSaveKeepsTheOldFileAndIsRetried()
    {
        BatchStore store;
        store.update(46, storeDevice, {outgoingTask(1)});
        const QByteArray first = readBytes(storePath(46));
        QVERIFY(!first.isEmpty());

        // A folder where the commit has to land makes every save fail.
        QVERIFY(QFile::remove(storePath(46)));
        QVERIFY(QDir().mkpath(storePath(46)));
        // The added task 2 changes the table, so update() has something to write and runs into the
        // folder. The new group stays usable in memory while the table remains dirty.
        store.update(46, storeDevice, {outgoingTask(1), outgoingTask(2)});
        QVERIFY(store.isDirty());
        QVERIFY(isValidId(store.groupOf(hexId(2))));
        QVERIFY(!store.save());

        // Once the way is clear the next update writes what the failed one could not.
        QVERIFY(QDir(storePath(46)).removeRecursively());
        // The task list is the same as in the failed update, so no group changes. The write
        // happens because the table is still dirty.
        store.update(46, storeDevice, {outgoingTask(1), outgoingTask(2)});
        QVERIFY(!store.isDirty());
        BatchStore restarted;
        restarted.load(46, storeDevice);
        QCOMPARE(restarted.groups(), store.groups());
    }

    void peerKeysAndFinishedStates_data()
    {
        QTest::addColumn<QString>("task");
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("finished");
        const QString a = peerA;
        const QString b(32, QLatin1Char('b'));
        // Both ids are present, so the key reveals which one was used: the recipient when sending.
        // The next row swaps them, making the sender the expected peer.
        QTest::newRow("outgoing") << QStringLiteral(R"({"outgoing":true,"recipient":"%1","sender":"%2","state":"completed"})").arg(a, b)
                                  << a + ":send" << true;
        QTest::newRow("incoming") << QStringLiteral(R"({"outgoing":false,"recipient":"%1","sender":"%2","state":"cancelled"})").arg(b, a)
                                  << a + ":receive" << true;
        QTest::newRow("direction missing is incoming") << QStringLiteral(R"({"sender":"%1","state":"declined"})").arg(a)
                                                       << a + ":receive" << true;
        // The sender is no substitute for a missing recipient, so the key is empty. The finished
        // state is judged separately and still holds.
        QTest::newRow("outgoing without recipient") << QStringLiteral(R"({"outgoing":true,"sender":"%1","state":"expired"})").arg(a)
                                                    << QString() << true;
        QTest::newRow("upper-case peer") << QStringLiteral(R"({"outgoing":true,"recipient":"%1"})").arg(a.toUpper())
                                         << QString() << false;
        // The number has 32 digits and would pass as an id if it were text, so only its JSON type
        // rules it out.
        QTest::newRow("numeric peer") << QStringLiteral(R"({"sender":12345678901234567890123456789012,"state":"error"})")
                                      << QString() << false;
        QTest::newRow("capitalised state") << QStringLiteral(R"({"sender":"%1","state":"Completed"})").arg(a)
                                           << a + ":receive" << false;
        QTest::newRow("state not text") << QStringLiteral(R"({"sender":"%1","state":1})").arg(a) << a + ":receive"
                                        << false;
        QTest::newRow("offered") << QStringLiteral(R"({"sender":"%1","state":"offered"})").arg(a) << a + ":receive"
                                 << false;
    }

    void peerKeysAndFinishedStates()
    {
        QFETCH(QString, task);
        QFETCH(QString, key);
        QFETCH(bool, finished);
        // Broken JSON in a row would not raise an error here; it would become an empty object and
        // be judged as a task without a peer.
        const QJsonObject object = QJsonDocument::fromJson(task.toUtf8()).object();
        QCOMPARE(batchPeerKey(object), key);
        QCOMPARE(isTaskFinished(object), finished);
        // Both predicates are checked so that they stay exact opposites, including for a state
        // that is missing or not text.
        QCOMPARE(isTaskUnfinished(object), !finished);
    }
};

// Supplies main() without a GUI application. The .moc include after it is required because the
// Q_OBJECT class is defined in a .cpp file.
ZORAVI_TEST_GUILESS_MAIN(TestBatchStore)
#include "tst_batch_store.moc"
