// How tasks fall into batches: the stored groups of the conversation lists, the panel's current batch per computer
// and the counts, percentage and summary line of a batch.
#include "transfer/panel/batch_stats.h"
#include "record_ids.h"
#include "transfer/panel/batch_store.h"
#include "transfer/panel/batch_tracker.h"
#include "transfer/payload/file.h"

#include "support/temp_env.h"
#include "support/temp_tree.h"
#include "support/test_main.h"

#include <QJsonDocument>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace zoravi::transfer;
using zoravi::test::ScopedEnv;
using zoravi::test::hexId;
using zoravi::test::peerA;
using zoravi::test::peerB;
using zoravi::test::storeDevice;

namespace {

// One task of a scripted update: o/i = to/from computer A, O/I = to/from B, then the task number, then an optional
// state letter (c completed, x cancelled, f offered; running otherwise). U, s and p stand for outgoing tasks to A
// with an upper-case id, a short id and an invalid recipient.
QJsonObject scriptedTask(const QString& token)
{
    // Group 1 is the kind, group 2 the number, group 3 the optional state letter. Without a letter
    // group 3 is empty and the table maps it to "transferring": "o4" is a running task to A, "i2f"
    // an offered one from A.
    static const QRegularExpression pattern(QStringLiteral("^([oiOIUsp])(\\d+)([cxf]?)$"));
    const QRegularExpressionMatch match = pattern.match(token);
    Q_ASSERT(match.hasMatch());
    const QChar kind = match.captured(1).at(0);
    const int number = match.captured(2).toInt();
    static const QHash<QString, QString> states{{"c", "completed"}, {"x", "cancelled"}, {"f", "offered"},
                                                {"", "transferring"}};
    const bool out = kind != QLatin1Char('i') && kind != QLatin1Char('I');
    // An upper-case letter selects computer B, except U, which marks an upper-case id and goes to
    // A. So "O2" goes to B, "U171" to A, and "p3" to a recipient that is no valid id.
    const QString peer = kind.isUpper() && kind != QLatin1Char('U') ? peerB
        : kind == QLatin1Char('p')                                  ? QStringLiteral("not-a-computer")
                                                                    : peerA;
    QString id = hexId(number);
    // Both variants spoil the id itself: one by letter case, the other by making it one character
    // too short.
    if (kind == QLatin1Char('U'))
        id = id.toUpper();
    else if (kind == QLatin1Char('s'))
        id.chop(1);
    // The other computer is stored under "recipient" for an outgoing task and under "sender" for
    // an incoming one, the same rule task() follows.
    return {{"id", id}, {"outgoing", out}, {out ? "recipient" : "sender", peer},
            {"state", states.value(match.captured(3))}};
}

QJsonArray scriptedTasks(const QString& update)
{
    QJsonArray tasks;
    for (const QString& token : update.split(QLatin1Char(' '), Qt::SkipEmptyParts))
        tasks.append(scriptedTask(token));
    return tasks;
}

// Builds a task with explicit byte counts for the tracker tests. The defaults of 0 suit tests that
// look at membership or state alone.
QJsonObject task(int n, const QString& peer, bool out, const QString& state, qint64 bytes = 0, qint64 size = 0)
{
    return {{"id", hexId(n)}, {"outgoing", out}, {out ? "recipient" : "sender", peer}, {"state", state},
            {"bytes", bytes}, {"size", size}};
}

// A QSet iterates in no defined order, so both this and ids() sort before lists are compared.
QStringList sorted(const QSet<QString>& set)
{
    QStringList list(set.cbegin(), set.cend());
    list.sort();
    return list;
}

QStringList ids(std::initializer_list<int> numbers)
{
    QStringList list;
    for (int n : numbers)
        list << hexId(n);
    list.sort();
    return list;
}

}  // namespace

class TestBatchGrouping : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_root;
    std::unique_ptr<ScopedEnv> m_xdg;
    std::unique_ptr<ScopedEnv> m_settings;
    // The data folder is shared by the whole class, so the tests of the stored groups take a new
    // user number for each data row and never meet the file of an earlier row.
    qint64 m_nextUser = 100;

private slots:
    void initTestCase()
    {
        QVERIFY(m_root.isValid());
        m_xdg = std::make_unique<ScopedEnv>("XDG_DATA_HOME", m_root.filePath(QStringLiteral("xdg")).toUtf8());
        m_settings = std::make_unique<ScopedEnv>("ZORAVI_TRANSFER_SETTINGS", QByteArray());
    }

    void storedGroups_data()
    {
        QTest::addColumn<QStringList>("updates");
        QTest::addColumn<QString>("expected");  // classes of one group each, "-n" for a task without group
        // o1 to o3 first appear in one update and share a group; o4 turns up an update later and
        // gets its own, although the others are still running.
        QTest::newRow("outgoing at once share, a later one does not")
            << QStringList{"o1 o2 o3", "o1 o2 o3 o4"} << "1 2 3 | 4";
        QTest::newRow("both directions of one computer") << QStringList{"o1 i2"} << "1 | 2";
        // One update with eight tasks gives four groups, one for each pair of computer and
        // direction.
        QTest::newRow("two computers") << QStringList{"o1 O2 i3 I4 o5 O6 i7 I8"} << "1 5 | 2 6 | 3 7 | 4 8";
        QTest::newRow("new incoming tasks of one sender share") << QStringList{"i1 i2f"} << "1 2";
        // i1 completes in the third update, but i2 still runs and keeps the group open, so i3
        // joins it.
        QTest::newRow("incoming joins the sender's open group") << QStringList{"i1", "i1 i2", "i1c i2 i3"}
                                                                << "1 2 3";
        // The group counts as open if it was open before this update: i1 finishes in the same list
        // in which i2 first appears, and i2 still joins.
        QTest::newRow("incoming joins a group that closed in this update")
            << QStringList{"i1", "i1c i2"} << "1 2";
        // Here one update passes in which i1 is already complete and nothing new arrives. That
        // closes the group, so i2 starts another.
        QTest::newRow("one update later the group is closed") << QStringList{"i1", "i1c", "i1c i2"} << "1 | 2";
        QTest::newRow("outgoing never joins an open group") << QStringList{"o1", "o1 o2"} << "1 | 2";
        // The last update lists o3 alone. Tasks 1 and 2 are gone from the list and still keep
        // their group.
        QTest::newRow("groups stay through state changes")
            << QStringList{"o1 o2", "o1c o2x o3", "o1x o2c o3c", "o3"} << "1 2 | 3";
        QTest::newRow("finished tasks still get a group") << QStringList{"i1c i2x"} << "1 2";
        // 171 is 0xab, so its id contains letters and changes when put in upper case. The valid
        // tasks o4 and o5 sit beside the bad ones to show that these do not disturb the grouping.
        QTest::newRow("invalid ids and peers take no part")
            << QStringList{"U171 s2 p3 o4", "U171 s2 p3 o4 o5"} << "-171 | -2 | -3 | 4 | 5";
    }

    // Feeds the updates one after another to a single store, checks the groups after each, then
    // compares the final partition with the expected classes. Group ids are not predicted; only
    // equality within a class and difference between classes matter.
    void storedGroups()
    {
        QFETCH(QStringList, updates);
        QFETCH(QString, expected);
        BatchStore store;
        const qint64 user = m_nextUser++;
        QHash<QString, QString> firstGroup;
        for (const QString& update : updates) {
            store.update(user, storeDevice, scriptedTasks(update));
            // An update must already have written its changes when it returns, with no separate
            // save step.
            QVERIFY(!store.isDirty());
            // A group once given never changes.
            for (auto it = store.groups().begin(); it != store.groups().end(); ++it) {
                QVERIFY(isValidId(it.value().toString()));
                // A task seen for the first time is compared with itself and then remembered; from
                // then on the remembered group must match.
                const QString before = firstGroup.value(it.key(), it.value().toString());
                QCOMPARE(it.value().toString(), before);
                firstGroup.insert(it.key(), before);
            }
        }
        QSet<QString> seenGroups;
        for (const QString& klass : expected.split(QLatin1Char('|'))) {
            QString group;
            for (const QString& member : klass.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
                if (member.startsWith(QLatin1Char('-'))) {
                    const int n = member.mid(1).toInt();
                    // For a task that should have no group, the plain, upper-case and shortened
                    // spellings of its id are tried, so it would be noticed under whichever one it
                    // had been stored.
                    QVERIFY(store.groupOf(hexId(n)).isEmpty());
                    QVERIFY(store.groupOf(hexId(n).toUpper()).isEmpty());
                    QVERIFY(store.groupOf(hexId(n).chopped(1)).isEmpty());
                    continue;
                }
                const QString own = store.groupOf(hexId(member.toInt()));
                QVERIFY2(!own.isEmpty(), qPrintable(member));
                if (group.isEmpty())
                    group = own;
                QVERIFY2(own == group, qPrintable(member));
            }
            if (!group.isEmpty()) {
                // A group already used by an earlier class means that two classes were merged.
                // Within a class the comparison above has already ensured one common group.
                QVERIFY2(!seenGroups.contains(group), qPrintable(klass));
                seenGroups.insert(group);
            }
        }
        // The file holds exactly what the store holds.
        BatchStore restarted;
        // A second store reads the file of the same user and device, so memory and disk are
        // compared without relying on the first object.
        restarted.load(user, storeDevice);
        QCOMPARE(restarted.groups(), store.groups());
    }

    void pruningDropsAbsentTasksOnlyAboveTheLimit_data()
    {
        QTest::addColumn<int>("entries");
        QTest::addColumn<QList<int>>("absent");
        QTest::addColumn<QList<int>>("removed");
        QTest::newRow("2001 entries, one absent") << 2001 << QList<int>{700} << QList<int>{700};
        // The store goes back to 2000 entries and no further: 2005 - 2000 = 5 have to go. Of the
        // ten absent tasks the five with the lowest ids are dropped, namely 3, 5, 17, 40 and 900;
        // the other five absent ones stay.
        QTest::newRow("2005 entries, ten absent")
            << 2005 << QList<int>{1990, 3, 1500, 17, 2004, 900, 1200, 5, 40, 1000} << QList<int>{3, 5, 17, 40, 900};
        // Well over the limit, but each task is still listed, so nothing may be dropped and the
        // store stays at 2500.
        QTest::newRow("2500 entries, all present") << 2500 << QList<int>{} << QList<int>{};
        // Exactly 2000 is not above the limit, so the three absent tasks keep their groups.
        QTest::newRow("2000 entries, many absent") << 2000 << QList<int>{1, 2, 3} << QList<int>{};
    }

    void pruningDropsAbsentTasksOnlyAboveTheLimit()
    {
        QFETCH(int, entries);
        QFETCH(QList<int>, absent);
        QFETCH(QList<int>, removed);
        const qint64 user = m_nextUser++;
        QJsonArray all;
        QJsonArray listed;
        for (int n = 0; n < entries; ++n) {
            const QJsonObject one = task(n, peerA, n % 2 == 0, QStringLiteral("completed"));
            all.append(one);
            if (!absent.contains(n))
                listed.append(one);
        }
        BatchStore store;
        // The first update lists all the tasks. None is absent, so even 2500 entries survive it;
        // pruning can take place in the second update, where the absent ones are left out.
        store.update(user, storeDevice, all);
        QCOMPARE(store.groups().size(), entries);
        store.update(user, storeDevice, listed);
        QCOMPARE(store.groups().size(), entries - removed.size());
        // An absent task has lost its group exactly when it is in the removed list, so dropping
        // too few, too many or the wrong ones fails here.
        for (int n : absent)
            QCOMPARE(store.groupOf(hexId(n)).isEmpty(), removed.contains(n));
        BatchStore restarted;
        restarted.load(user, storeDevice);
        QCOMPARE(restarted.groups().size(), entries - removed.size());
    }

    void sameIdentityNeverRereadsAnotherDeviceDoes()
    {
        const qint64 user = m_nextUser++;
        const QString otherDevice(32, QLatin1Char('e'));
        BatchStore store;
        store.update(user, storeDevice, scriptedTasks("i1"));
        const QString group = store.groupOf(hexId(1));

        // Changed behind the store's back: the same pair keeps its table in memory.
        const QString foreign(32, QLatin1Char('9'));
        const QByteArray rewritten = "{\"groups\":{\"" + hexId(1).toLatin1() + "\":\"" + foreign.toLatin1()
            + "\"},\"version\":1}";
        // Plants a different group for task 1 directly in the file. The store must go on answering
        // from memory, and the next update, which brings nothing new, must leave the file alone:
        // the foreign group is read from it further down.
        QVERIFY(zoravi::test::writeFile(store.path(), rewritten));
        store.update(user, storeDevice, scriptedTasks("i1"));
        QCOMPARE(store.groupOf(hexId(1)), group);

        // Another device reads its own file; coming back rereads this one and forgets what was open.
        QVERIFY(zoravi::test::writeFile(QFileInfo(store.path()).absolutePath() + "/batches-" + otherDevice + ".json",
                                        "{\"version\":1,\"groups\":{\"" + hexId(8).toLatin1() + "\":\""
                                            + QByteArray(32, '8') + "\"}}"));
        // Even an empty task list makes the store switch to the other device: its planted group
        // for task 8 appears and task 1 is unknown there.
        store.update(user, otherDevice, {});
        QCOMPARE(store.groupOf(hexId(8)), QString(32, QLatin1Char('8')));
        QVERIFY(store.groupOf(hexId(1)).isEmpty());
        // Back on the first device the file is read again, so task 1 now has the planted group.
        // Without the switch, task 2 would join the group that closes in this update; because the
        // memory of open groups was dropped, it gets a new one.
        store.update(user, storeDevice, scriptedTasks("i1c i2"));
        QCOMPARE(store.groupOf(hexId(1)), foreign);
        QVERIFY(isValidId(store.groupOf(hexId(2))));
        QVERIFY(store.groupOf(hexId(2)) != foreign);
    }

    void trackerFollowsTheCurrentBatch_data()
    {
        QTest::addColumn<QList<QJsonArray>>("lists");
        QTest::addColumn<QStringList>("members");
        const QString a = peerA;
        // Tasks already completed when the tracker first sees the computer belong to the past and
        // are left out; just task 3 becomes a member.
        QTest::newRow("first count keeps only unfinished tasks")
            << QList<QJsonArray>{{task(1, a, true, "completed"), task(2, a, true, "completed"),
                                  task(3, a, true, "transferring")}}
            << ids({3});
        // After the second list the batch is finished. Task 3 is new in the third list, so a new
        // batch begins, and the two completed tasks are not carried over.
        QTest::newRow("a fresh task after a finished batch starts a new one with every unfinished task")
            << QList<QJsonArray>{{task(1, a, true, "transferring"), task(2, a, false, "offered")},
                                 {task(1, a, true, "completed"), task(2, a, false, "completed")},
                                 {task(1, a, true, "completed"), task(2, a, false, "completed"),
                                  task(3, a, true, "preparing")}}
            << ids({3});
        // Task 3 is already completed when it first appears. It still joins, because task 2 keeps
        // the batch running and task 3 was not known before.
        QTest::newRow("a fresh task joins a running batch")
            << QList<QJsonArray>{{task(1, a, true, "transferring"), task(2, a, true, "transferring")},
                                 {task(1, a, true, "completed"), task(2, a, true, "transferring"),
                                  task(3, a, false, "completed")}}
            << ids({1, 2, 3});
        // The declined task leaves nothing to count. Task 4 is new and therefore forms the next
        // batch, even though it arrives completed.
        QTest::newRow("a cancelled batch ends when new tasks come")
            << QList<QJsonArray>{{task(1, a, true, "offered")}, {task(1, a, true, "declined")},
                                 {task(1, a, true, "declined"), task(4, a, true, "completed")}}
            << ids({4});
        // Task 1 belongs to B, the third entry has no id, and the fourth has no "outgoing" flag
        // and names A merely as recipient. Task 2 alone is a valid incoming task from A.
        QTest::newRow("other computers' tasks and tasks without id are not counted")
            << QList<QJsonArray>{{task(1, peerB, true, "transferring"), task(2, a, false, "transferring"),
                                  QJsonObject{{"sender", a}, {"state", "offered"}},
                                  QJsonObject{{"id", hexId(5)}, {"recipient", a}, {"state", "offered"}}}}
            << ids({2});
        // When task 3 arrives, the one unfinished member is an offer nobody has accepted. That
        // does not hold the batch open, so a new one starts with the unfinished tasks 2 and 3, and
        // the completed task 1 drops out.
        QTest::newRow("a file still waiting for acceptance does not keep finished ones in the next batch")
            << QList<QJsonArray>{{task(1, a, true, "transferring"), task(2, a, true, "offered")},
                                 {task(1, a, true, "completed"), task(2, a, true, "offered")},
                                 {task(1, a, true, "completed"), task(2, a, true, "offered"),
                                  task(3, a, true, "preparing")}}
            << ids({2, 3});
        // Task 1 vanished from the list while its last known state was running. The batch
        // therefore does not count as finished, and task 3 joins it instead of replacing it.
        QTest::newRow("a member missing from the list keeps the batch open")
            << QList<QJsonArray>{{task(1, a, true, "transferring"), task(2, a, true, "transferring")},
                                 {task(2, a, true, "completed")},
                                 {task(2, a, true, "completed"), task(3, a, true, "transferring")}}
            << ids({1, 2, 3});
    }

    void trackerFollowsTheCurrentBatch()
    {
        QFETCH(QList<QJsonArray>, lists);
        QFETCH(QStringList, members);
        BatchTracker tracker;
        // One tracker sees the lists in order, since membership depends on what was known before;
        // its counts are ignored here.
        for (const QJsonArray& list : lists)
            tracker.stats(5, peerA, list);
        QVERIFY(tracker.batch(peerA));
        QCOMPARE(sorted(tracker.batch(peerA)->members), members);
    }

    void trackerKeepsTheHighestBytesAndCountsSnapshots()
    {
        BatchTracker tracker;
        const QJsonArray first{task(1, peerA, true, "transferring", 600, 1000),
                               task(2, peerA, true, "offered", 0, 500)};
        // Only task 1 is under way, so the figure is 600 of 1000; the 500 bytes of the offered
        // task are kept apart as pending.
        BatchStats stats = tracker.stats(5, peerA, first);
        QCOMPARE(stats.bytesDone, 600);
        QCOMPARE(stats.bytesTotal, 1000);  // the offered one is not under way yet
        QCOMPARE(stats.pendingBytes, 500);
        // The transfer restarted from an earlier offset: the figure stays where it was.
        stats = tracker.stats(5, peerA, {task(1, peerA, true, "transferring", 200, 1000),
                                         task(2, peerA, true, "transferring", 100, 500)});
        QCOMPARE(stats.bytesDone, 700);
        QCOMPARE(tracker.batch(peerA)->snapshots.value(hexId(1)).value("bytes").toInteger(), 600);
        // Task 1 has moved on to 900 and the remembered snapshot of task 2 adds 100, which makes
        // 1000. Task 2 also still counts as a file and as active.
        stats = tracker.stats(5, peerA, {task(1, peerA, true, "transferring", 900, 1000)});
        QCOMPARE(stats.bytesDone, 1000);  // task 2 left the list: its last snapshot still counts
        QCOMPARE(stats.total, 2);
        QCOMPARE(stats.active, 2);
    }

    void trackerIdentityAndLimits()
    {
        BatchTracker tracker;
        const QJsonArray running{task(1, peerA, true, "transferring", 10, 100)};
        // User 0 or an empty computer id yields zero counts, and no batch may be created as a side
        // effect.
        QCOMPARE(tracker.stats(0, peerA, running), BatchStats{});
        QCOMPARE(tracker.stats(5, QString(), running), BatchStats{});
        QVERIFY(!tracker.batch(peerA));
        QCOMPARE(tracker.stats(5, peerA, running).total, 1);
        QCOMPARE(tracker.stats(5, peerB, {task(2, peerB, false, "offered")}).pending, 1);
        // Another user: every computer's batch is gone.
        QCOMPARE(tracker.stats(6, peerA, {}).total, 0);
        QVERIFY(!tracker.batch(peerB));
        QVERIFY(!tracker.batch(peerA)->started);

        // At most 64 computers are followed; the newest is always among them.
        for (int n = 0; n < 70; ++n) {
            const QString peer = hexId(1000 + n);
            tracker.stats(6, peer, {task(n, peer, true, "transferring")});
            QVERIFY(tracker.batch(peer));
        }
        int followed = 0;
        for (int n = 0; n < 70; ++n)
            followed += tracker.batch(hexId(1000 + n)) ? 1 : 0;
        QVERIFY(followed <= BatchTracker::maxComputers);
        // One place fewer than the maximum is allowed, because A may still occupy one and is not
        // counted in this loop.
        QVERIFY(followed >= BatchTracker::maxComputers - 1);
    }

    void closeIfCompleted_data()
    {
        QTest::addColumn<QJsonArray>("list");
        QTest::addColumn<QStringList>("forgotten");
        QTest::addColumn<bool>("closes");
        const QString a = peerA;
        // Rows describe the list after both tasks were first seen as offered, then the ids to
        // forget, then whether closing should empty the batch.
        QTest::newRow("all completed") << QJsonArray{task(1, a, true, "completed"), task(2, a, true, "completed")}
                                       << QStringList{} << true;
        // The declined one left the batch when it was declined: what is left is complete.
        QTest::newRow("one declined") << QJsonArray{task(1, a, true, "completed"), task(2, a, true, "declined")}
                                      << QStringList{} << true;
        // A single unfinished member prevents closing, and the members must stay untouched.
        QTest::newRow("one still running") << QJsonArray{task(1, a, true, "completed"), task(2, a, true, "transferring")}
                                           << QStringList{} << false;
        QTest::newRow("the running one forgotten") << QJsonArray{task(1, a, true, "completed"), task(2, a, true, "transferring")}
                                                   << QStringList{hexId(2)} << true;
    }

    void closeIfCompleted()
    {
        QFETCH(QJsonArray, list);
        QFETCH(QStringList, forgotten);
        QFETCH(bool, closes);
        BatchTracker tracker;
        // Both tasks are shown as offered first so that they become members. If the completed list
        // came first, its finished tasks would never enter the batch and closing would have
        // nothing to prove.
        tracker.stats(5, peerA, {task(1, peerA, true, "offered"), task(2, peerA, true, "offered")});
        tracker.stats(5, peerA, list);
        for (const QString& id : forgotten)
            QVERIFY(tracker.forget(id));
        // A copy, not a reference, because closing may empty the set it is compared with.
        const QSet<QString> before = tracker.batch(peerA)->members;
        tracker.closeIfCompleted(peerA);
        const PeerBatch* batch = tracker.batch(peerA);
        QCOMPARE(batch->members.isEmpty(), closes);
        QCOMPARE(batch->snapshots.isEmpty(), closes);
        if (!closes)
            QCOMPARE(batch->members, before);
        // Closing empties members and snapshots but keeps the entry itself: it stays started and
        // still knows both ids of the list, a forgotten or declined one included.
        QVERIFY(batch->started);
        QCOMPARE(batch->known.size(), list.size());
        // Closing an unknown computer does nothing.
        tracker.closeIfCompleted(peerB);
        QVERIFY(!tracker.batch(peerB));
    }

    // A batch whose file was cancelled, declined or ended on the other side's crash (cancelled with a reason) does
    // not keep its part-sent bytes on the card: an ended task leaves the batch, and with nothing left the card is
    // idle; the others of a batch count on, to its completion.
    void endedTasksLeaveTheBatch_data()
    {
        QTest::addColumn<QString>("ending");
        QTest::newRow("cancelled") << "cancelled";
        QTest::newRow("declined") << "declined";
        QTest::newRow("expired") << "expired";
    }

    void endedTasksLeaveTheBatch()
    {
        QFETCH(QString, ending);
        BatchTracker tracker;
        const qint64 size = 1610612736;
        BatchStats stats = tracker.stats(5, peerA, {task(1, peerA, true, "transferring", 840957952, size)});
        // 840957952 of 1610612736 bytes is 52.2 percent, rounded down to 52.
        QCOMPARE(stats.percent(), 52);
        QJsonObject ended = task(1, peerA, true, ending, 840957952, size);
        ended.insert("error", "对方程序已退出");
        stats = tracker.stats(5, peerA, {ended});
        // Apart from the reason, the expected stats equal a default BatchStats: no files, no
        // bytes, nothing pending. The comparison covers the whole object, so a leftover from the
        // ended task shows up.
        BatchStats onlyTheReason;
        onlyTheReason.ending = QStringLiteral("对方程序已退出");
        QCOMPARE(stats, onlyTheReason);
        // The same list a second time must not bring the ended task back or lose its reason.
        QCOMPARE(tracker.stats(5, peerA, {ended}), onlyTheReason);

        // In a batch of two, the other one goes on alone and completes it.
        BatchTracker pair;
        pair.stats(5, peerA, {task(2, peerA, true, "transferring", 100, 1000), task(3, peerA, true, "offered", 0, 500)});
        // Task 3 ends while task 2 goes on. Its size leaves the figure with it, so the batch is
        // now one file with 400 of 1000 bytes.
        stats = pair.stats(5, peerA, {task(2, peerA, true, "transferring", 400, 1000), task(3, peerA, true, ending)});
        QCOMPARE(stats.total, 1);
        QCOMPARE(stats.bytesDone, 400);
        QCOMPARE(stats.bytesTotal, 1000);
        // The ended task is still listed but no longer a member. Completing task 2 therefore
        // completes the batch, which reaches 100 percent instead of sticking at 1 of 2 files.
        stats = pair.stats(5, peerA, {task(2, peerA, true, "completed", 1000, 1000), task(3, peerA, true, ending)});
        QCOMPARE(stats.percent(), 100);
        QCOMPARE(stats.completed, stats.total);
    }

    // A file that ended for a reason it gave leaves the figure but not the batch's story: the reason stays until
    // the next batch starts; a plain end gives none.
    void endingReasonStaysWithTheBatch()
    {
        BatchTracker tracker;
        tracker.stats(5, peerA, {task(1, peerA, true, "transferring", 10, 100), task(2, peerA, true, "transferring")});
        QJsonObject changed = task(1, peerA, true, "cancelled", 10, 100);
        changed.insert("error", "源文件已改变，请重新发送");
        const QJsonArray ended{changed, task(2, peerA, true, "cancelled")};
        // The second pass sees both tasks already ended and out of the batch; the reason must
        // remain. Task 2, cancelled without a text, must not erase it.
        for (int pass = 0; pass < 2; ++pass) {
            const BatchStats stats = tracker.stats(5, peerA, ended);
            QCOMPARE(stats.total, 0);
            QCOMPARE(stats.ending, QStringLiteral("源文件已改变，请重新发送"));
        }
        BatchStats sum;
        // Adding to an empty sum has to carry the reason along with the counts.
        sum += tracker.stats(5, peerA, ended);
        QCOMPARE(sum.ending, QStringLiteral("源文件已改变，请重新发送"));

        // A text of the moment a file ended gives way to what its record settles on: here, no reason at all.
        BatchTracker passing;
        passing.stats(5, peerA, {task(4, peerA, true, "transferring")});
        QJsonObject cancelling = task(4, peerA, true, "cancelled");
        cancelling.insert("error", "正在取消，已停止本机传输");
        QCOMPARE(passing.stats(5, peerA, {cancelling}).ending, QStringLiteral("正在取消，已停止本机传输"));
        QVERIFY(passing.stats(5, peerA, {task(4, peerA, true, "cancelled")}).ending.isEmpty());
        // Task 3 is new and starts the next batch. The cancelled task is still in the list with
        // its error, yet its reason belongs to the previous batch and must not reappear.
        const BatchStats next = tracker.stats(5, peerA, {task(3, peerA, true, "preparing"), changed});
        QCOMPARE(next.total, 1);
        QVERIFY(next.ending.isEmpty());
    }

    // What the card tells apart: files waiting for this user or for the other computer, the other computer being
    // offline, and the reason of the first interrupted file in list order.
    void waitingOfflineAndTheFirstReason()
    {
        QJsonObject in = task(1, peerA, false, "offered");
        QJsonObject out = task(2, peerA, true, "offered");
        out.insert("peer_online", false);
        QJsonObject running = task(3, peerA, true, "transferring");
        running.insert("peer_online", false);
        QJsonObject download = task(4, peerA, false, "cloud_ready");
        download.insert("peer_online", false);
        QJsonObject first = task(5, peerA, true, "accepted");
        first.insert("error", "直连失败：连接被拒绝");
        QJsonObject second = task(6, peerA, true, "accepted");
        second.insert("error", "中转失败");
        second.insert("peer_online", false);
        BatchTracker tracker;
        // Listed second first, then first: the list order decides, on every pass.
        for (int pass = 0; pass < 3; ++pass) {
            const BatchStats stats = tracker.stats(5, peerA, {in, second, out, running, download, first});
            // Pending covers offers in both directions, tasks 1 and 2. Awaiting the peer is just
            // the outgoing one, task 2.
            QCOMPARE(stats.pending, 2);
            QCOMPARE(stats.awaitingPeer, 1);
            // Tasks 2 and 3 make the two: one offered and one running while the other computer is
            // offline. Tasks 4 and 6 carry the same flag but are left out.
            QCOMPARE(stats.offline, 2);  // the download goes on without the sender; an interrupted one is counted so
            QCOMPARE(stats.interrupted, 2);
            QCOMPARE(stats.interruption, QStringLiteral("中转失败"));
        }
    }

    void forgetVisitsEveryComputer()
    {
        BatchTracker tracker;
        // One task listed for both computers (as sender of one, recipient of another) is a member of both.
        const QJsonObject both{{"id", hexId(1)}, {"outgoing", true}, {"recipient", peerA}, {"sender", peerB},
                               {"state", "transferring"}};
        // The same id, now seen as incoming from B. Forgetting it must therefore clean the batches
        // of both computers, not stop at the first one that contains it.
        QJsonObject incomingCopy = both;
        incomingCopy.insert("outgoing", false);
        tracker.stats(5, peerA, {both});
        tracker.stats(5, peerB, {incomingCopy});
        QVERIFY(tracker.batch(peerA)->members.contains(hexId(1)));
        QVERIFY(tracker.batch(peerB)->members.contains(hexId(1)));
        QVERIFY(tracker.forget(hexId(1)));
        QVERIFY(tracker.batch(peerA)->members.isEmpty());
        QVERIFY(tracker.batch(peerB)->snapshots.isEmpty());
        // The return value tells whether a batch contained the id: false for one already
        // forgotten, and likewise for one never seen.
        QVERIFY(!tracker.forget(hexId(1)));
        QVERIFY(!tracker.forget(hexId(77)));
    }

    void countsPercentAndSummary_data()
    {
        QTest::addColumn<QString>("tasks");
        QTest::addColumn<QList<qint64>>("counts");  // total completed pending interrupted cancelled active done size
        QTest::addColumn<int>("percent");
        QTest::addColumn<QString>("summary");
        QTest::newRow("empty") << "[]" << QList<qint64>{0, 0, 0, 0, 0, 0, 0, 0} << 0 << "暂无传输任务";
        // A completed file counts with its full size even if it reports just 10 bytes: 3 * 100 +
        // 50 = 350. The offered file is left out of the total, giving 400, and 87.5 percent is
        // rounded down to 87. Waiting and interrupted files are both active, hence 2.
        QTest::newRow("three done, one waiting, one interrupted")
            << R"([{"state":"completed","size":100,"bytes":10},{"state":"completed","size":100},
                   {"state":"completed","size":100},{"state":"offered","size":100},
                   {"state":"transferring","error":"连接中断","size":100,"bytes":50}])"
            << QList<qint64>{5, 3, 1, 1, 0, 2, 350, 400} << 87 << "已完成 3 / 5 个文件 · 1 个待接受 · 1 个中断";
        // While the only unfinished files wait for acceptance, the figure is theirs alone.
        QTest::newRow("finished files and one waiting for acceptance")
            << R"([{"state":"completed","size":990},{"state":"offered","size":10,"outgoing":true}])"
            << QList<qint64>{2, 1, 1, 0, 0, 1, 990, 990} << 0 << "已完成 1 / 2 个文件 · 1 个待接受";
        QTest::newRow("declined and expired, no sizes")
            << R"([{"state":"declined"},{"state":"expired"}])" << QList<qint64>{2, 0, 0, 0, 2, 0, 0, 0} << 0
            << "已完成 0 / 2 个文件 · 2 个取消/未接收";
        // The bytes say 200 of 200, but no file was completed. 100 percent is reserved for
        // completed files, so the figure stops at 99.
        QTest::newRow("declined and expired with bytes")
            << R"([{"state":"declined","size":100,"bytes":100},{"state":"expired","size":100,"bytes":100}])"
            << QList<qint64>{2, 0, 0, 0, 2, 0, 200, 200} << 99 << "已完成 0 / 2 个文件 · 2 个取消/未接收";
        // An error text takes precedence over the offered state: the file counts as interrupted
        // and no longer as waiting.
        QTest::newRow("offered with an error is interrupted")
            << R"([{"state":"offered","error":"对方拒绝连接"}])" << QList<qint64>{1, 0, 0, 1, 0, 1, 0, 0} << 0
            << "已完成 0 / 1 个文件 · 1 个中断";
        QTest::newRow("an error that is no text does not count")
            << R"([{"state":"offered","error":5}])" << QList<qint64>{1, 0, 1, 0, 0, 1, 0, 0} << 0
            << "已完成 0 / 1 个文件 · 1 个待接受";
        // Sizes are 100, -5 taken as 0, "300" read as a number, and "many" taken as 0, together
        // 400. Bytes are limited to 0 up to the file's size: 250 becomes 100, 9 and 3 become 0
        // because their sizes are 0, and -7 becomes 0. That leaves 100 of 400, or 25 percent.
        QTest::newRow("bytes clamped to the size, negatives to zero")
            << R"([{"state":"transferring","size":100,"bytes":250},{"state":"transferring","size":-5,"bytes":9},
                   {"state":"transferring","size":"300","bytes":-7,"outgoing":true,"uploaded":-2},
                   {"state":"transferring","size":"many","bytes":3}])"
            << QList<qint64>{4, 0, 0, 0, 0, 4, 100, 400} << 25 << "已完成 0 / 4 个文件";
        // Without sizes there is nothing to divide; the file counts alone give 100 percent.
        QTest::newRow("all completed without sizes") << R"([{"state":"completed"},{"state":"completed"}])"
                                                     << QList<qint64>{2, 2, 0, 0, 0, 0, 0, 0} << 100
                                                     << "已完成 2 / 2 个文件";
        QTest::newRow("all bytes but not completed")
            << R"([{"state":"completed","size":1},{"state":"transferring","size":999999,"bytes":999999}])"
            << QList<qint64>{2, 1, 0, 0, 0, 1, 1000000, 1000000} << 99 << "已完成 1 / 2 个文件";
        QTest::newRow("one byte short of a million") << R"([{"state":"transferring","size":1000000,"bytes":999999}])"
                                                     << QList<qint64>{1, 0, 0, 0, 0, 1, 999999, 1000000} << 99
                                                     << "已完成 0 / 1 个文件";
        QTest::newRow("one byte of a thousand") << R"([{"state":"transferring","size":1000,"bytes":1}])"
                                                << QList<qint64>{1, 0, 0, 0, 0, 1, 1, 1000} << 0
                                                << "已完成 0 / 1 个文件";
        // Sizes given as text are read exactly, down to the last digit. Multiplying such a count
        // by 100 in 64 bits would overflow, so the percentage cannot be computed that simply.
        QTest::newRow("huge files") << R"([{"state":"transferring","size":"9000000000000000000","bytes":"8999999999999999999"}])"
                                    << QList<qint64>{1, 0, 0, 0, 0, 1, 8999999999999999999, 9000000000000000000}
                                    << 99 << "已完成 0 / 1 个文件";
        // Two sizes of 9 * 10^18 exceed the largest qint64, so the total stays at
        // 9223372036854775807 instead of wrapping to a negative number. The 9000000000000000001
        // bytes done are 97.6 percent of that, rounded down to 97.
        QTest::newRow("sums stop at the largest count")
            << R"([{"state":"transferring","size":"9000000000000000000","bytes":"9000000000000000000"},
                   {"state":"transferring","size":"9000000000000000000","bytes":"1"}])"
            << QList<qint64>{2, 0, 0, 0, 0, 2, 9000000000000000001, 9223372036854775807} << 97
            << "已完成 0 / 2 个文件";
        // State names are case-sensitive: "Completed" is not a finished file but an active one.
        // With the offered and the interrupted file that makes 3 active.
        QTest::newRow("every part") << R"([{"state":"completed"},{"state":"offered"},{"state":"queued","error":"x"},
                                          {"state":"cancelled"},{"state":"Completed"}])"
                                    << QList<qint64>{5, 1, 1, 1, 1, 3, 0, 0} << 0
                                    << "已完成 1 / 5 个文件 · 1 个待接受 · 1 个中断 · 1 个取消/未接收";
    }

    void countsPercentAndSummary()
    {
        QFETCH(QString, tasks);
        QFETCH(QList<qint64>, counts);
        QFETCH(int, percent);
        QFETCH(QString, summary);
        BatchStats stats;
        // Tasks are added directly, without a tracker. Declined, cancelled and expired ones are
        // therefore counted here, whereas a tracker takes them out of its batch.
        for (const QJsonValue& one : QJsonDocument::fromJson(tasks.toUtf8()).array())
            stats.add(one.toObject());
        const QList<qint64> actual{stats.total,     stats.completed, stats.pending,   stats.interrupted,
                                   stats.cancelled, stats.active,    stats.bytesDone, stats.bytesTotal};
        QCOMPARE(actual, counts);
        QCOMPARE(stats.percent(), percent);
        QCOMPARE(batchSummaryText(stats), summary);
        // The invariant of the counts: a task is completed, cancelled or active, and exactly one
        // of them. Pending and interrupted are parts of active and must not be added again.
        QCOMPARE(stats.total, stats.completed + stats.cancelled + stats.active);
    }

    void percentFromHandMadeCounts_data()
    {
        QTest::addColumn<int>("total");
        QTest::addColumn<int>("completed");
        QTest::addColumn<qint64>("done");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<int>("percent");
        // Without files the answer is 0, even though the bytes alone would give 50.
        QTest::newRow("nothing") << 0 << 0 << qint64(50) << qint64(100) << 0;
        QTest::newRow("complete beats bytes") << 3 << 3 << qint64(0) << qint64(100) << 100;
        QTest::newRow("no size") << 3 << 1 << qint64(50) << qint64(0) << 0;
        QTest::newRow("negative size") << 3 << 1 << qint64(50) << qint64(-1) << 0;
        QTest::newRow("half") << 3 << 1 << qint64(50) << qint64(100) << 50;
        // 500 of 100 bytes is limited to 99, since one of three files being complete does not
        // allow 100.
        QTest::newRow("more than all") << 3 << 1 << qint64(500) << qint64(100) << 99;
        QTest::newRow("negative done") << 3 << 1 << qint64(-500) << qint64(100) << 0;
        // One byte below the largest qint64: a product with 100 would overflow, and the result
        // must still be 99.
        QTest::newRow("near the top of 64 bits")
            << 2 << 1 << qint64(9223372036854775806) << qint64(9223372036854775807) << 99;
    }

    void percentFromHandMadeCounts()
    {
        QFETCH(int, total);
        QFETCH(int, completed);
        QFETCH(qint64, done);
        QFETCH(qint64, size);
        QFETCH(int, percent);
        // The fields are set by hand, so the clamping done when tasks are added does not apply.
        // percent() has to cope with negative or excessive values by itself.
        BatchStats stats;
        stats.total = total;
        stats.completed = completed;
        stats.bytesDone = done;
        stats.bytesTotal = size;
        QCOMPARE(stats.percent(), percent);
    }

    void countsOfSeveralComputersAdd()
    {
        BatchTracker tracker;
        BatchStats sum = tracker.stats(5, peerA, {task(1, peerA, true, "offered", 0, 100)});
        // Two stats of different computers are merged field by field. The offered file brings its
        // 100 bytes into pendingBytes, not bytesTotal, so the merged figure is 30 of 50, while
        // both files count as active.
        sum += tracker.stats(5, peerB, {task(2, peerB, false, "transferring", 30, 50)});
        QCOMPARE(sum.total, 2);
        QCOMPARE(sum.pending, 1);
        QCOMPARE(sum.active, 2);
        QCOMPARE(sum.bytesDone, 30);
        QCOMPARE(sum.bytesTotal, 50);
        QCOMPARE(sum.pendingBytes, 100);
        QCOMPARE(batchSummaryText(sum), QStringLiteral("已完成 0 / 2 个文件 · 1 个待接受"));
    }
};

ZORAVI_TEST_GUILESS_MAIN(TestBatchGrouping)
#include "tst_batch_grouping.moc"
