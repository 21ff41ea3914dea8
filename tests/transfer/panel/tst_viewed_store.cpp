// Which completions the user has seen: completion times and their texts, the unread rules of the viewed file, its
// survival across a restart, damaged files and failed saves, and the badge of the completion tabs.
#include "transfer/panel/completion_tab.h"
#include "record_ids.h"
#include "stream_fixture.h"
#include "transfer/panel/completion_time.h"
#include "transfer/payload/file.h"
#include "transfer/panel/viewed_store.h"
#include "ui_theme/theme.h"

#include "support/temp_env.h"
#include "support/temp_tree.h"
#include "support/test_main.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace zoravi;
using namespace zoravi::transfer;
using zoravi::test::ScopedEnv;
using zoravi::test::hexId;
using zoravi::test::peerA;
using zoravi::test::peerB;
using zoravi::test::readBytes;
using zoravi::test::storeDevice;

namespace {

// In UTC this is 2023-11-14 22:13:20, the text that timeTexts expects. It is a whole number of
// seconds, so the same moment can be written as 1700000000 to exercise the seconds form.
constexpr qint64 baseTime = 1700000000000;

// Only the key of the other side is present: "recipient" for an outgoing task, "sender" for an
// incoming one. There is no time field at all, which matters to the baseline tests: such a task
// has no time until one is inserted.
QJsonObject running(int n, const QString& peer, bool out, const QString& state = QStringLiteral("transferring"))
{
    return {{"id", hexId(n)}, {"outgoing", out}, {out ? "recipient" : "sender", peer}, {"state", state}};
}

// Builds on running() so that a finished task has the same id, peer and direction as its running
// form. The store can then recognise done(2, peerA, true) as the later state of running(2, peerA,
// true).
QJsonObject done(int n, const QString& peer, bool out, qint64 completedAt = baseTime)
{
    QJsonObject task = running(n, peer, out, QStringLiteral("completed"));
    task.insert("completed_at", completedAt);
    return task;
}

// Text that does not parse gives an empty object, not an error, so a typing mistake in a literal
// shows up as a task without fields.
QJsonObject json(const QString& text)
{
    return QJsonDocument::fromJson(text.toUtf8()).object();
}

// The time is pasted in as it stands, so the caller picks its JSON type: record(6, "17") stores
// the number 17, while a value with its own quotes around it stores text.
QByteArray record(int n, const QByteArray& time, bool read = false)
{
    return "\"" + hexId(n).toLatin1() + "\":{\"time\":" + time + ",\"read\":" + (read ? "true" : "false") + "}";
}

}  // namespace

// Qt Test runs the private slots in the order of declaration, and a slot once for each row of its
// _data partner. Tests that write state take a fresh user number, so none of them finds the viewed
// file of another.
class TestViewedStore : public QObject {
    Q_OBJECT

private:
    // Members are destroyed in reverse order, so the folder outlives the environment overrides
    // that point into it.
    QTemporaryDir m_root;
    std::unique_ptr<ScopedEnv> m_xdg;
    std::unique_ptr<ScopedEnv> m_settings;
    std::unique_ptr<ScopedEnv> m_zone;
    // Counts upwards from 200 and must not reach 299: noUserOrInvalidDeviceKeepsNothing uses that
    // number and checks that no folder exists for it.
    qint64 m_nextUser = 200;

    // Spells the location out instead of asking the store, so that a changed folder or file name
    // fails the comparison with store.path(). Tests also use it to plant a file before a store
    // loads it.
    QString viewedPath(qint64 user) const
    {
        return QFileInfo(settingsPath()).absolutePath()
            + QStringLiteral("/transfer-state/%1/viewed-%2.json").arg(user).arg(storeDevice);
    }

private slots:
    // The overrides have to be in place before a test asks for settingsPath() or makes a store.
    // The time zone is fixed because the expected date texts are written in UTC.
    void initTestCase()
    {
        QVERIFY(m_root.isValid());
        m_xdg = std::make_unique<ScopedEnv>("XDG_DATA_HOME", m_root.filePath(QStringLiteral("xdg")).toUtf8());
        m_settings = std::make_unique<ScopedEnv>("ZORAVI_TRANSFER_SETTINGS", QByteArray());
        m_zone = std::make_unique<ScopedEnv>("TZ", "UTC");
        // Keeps the tests away from the real data of whoever runs them: when initTestCase fails,
        // Qt Test skips the test functions, so nothing is written outside the temporary folder.
        QVERIFY(settingsPath().startsWith(m_root.filePath(QStringLiteral("xdg/"))));
    }

    // Each row gives a task and its expected time in milliseconds. Together they fix three things:
    // how seconds are told from milliseconds, which values are refused, and which field is tried
    // next after a refusal.
    void completionTimes_data()
    {
        QTest::addColumn<QString>("task");
        QTest::addColumn<qint64>("time");
        QTest::newRow("seconds") << R"({"state":"completed","completed_at":1700000000})" << baseTime;
        QTest::newRow("milliseconds") << R"({"state":"completed","completed_at":1700000000000})" << baseTime;
        // 1700000000.4 seconds is 1700000000400 ms, so the fraction has to survive the conversion;
        // cutting it off first would give baseTime itself.
        QTest::newRow("numeric text with a fraction") << R"({"state":"completed","completed_at":"1700000000.4"})"
                                                      << baseTime + 400;
        QTest::newRow("rounded to the nearest millisecond")
            << R"({"state":"completed","completed_at":1700000000000.6})" << baseTime + 1;
        // The largest whole number here that still counts as seconds: 99999999999 becomes
        // 99999999999000. The milliseconds row, with 1700000000000, lies beyond the limit and is
        // taken unchanged.
        QTest::newRow("just below the seconds limit") << R"({"state":"completed","completed_at":99999999999})"
                                                      << qint64(99999999999000);
        // Zero is no time, not 1970. The next field, 1700000001 seconds, gives baseTime + 1000.
        QTest::newRow("zero falls through to updated") << R"({"state":"completed","completed_at":0,"updated":1700000001})"
                                                       << baseTime + 1000;
        QTest::newRow("negative falls through") << R"({"state":"completed","completed_at":-5,"created":1700000002})"
                                                << baseTime + 2000;
        // 253402300800000 ms is the first moment of the year 10000 in UTC. One millisecond less,
        // in the next row, is still accepted.
        QTest::newRow("year 10000 falls through")
            << R"({"state":"completed","completed_at":253402300800000,"updated":1700000003000})" << baseTime + 3000;
        QTest::newRow("just before year 10000") << R"({"state":"completed","completed_at":253402300799999})"
                                                << qint64(253402300799999);
        QTest::newRow("text that is no number falls through")
            << R"({"state":"completed","completed_at":"soon","updated":"1700000004"})" << baseTime + 4000;
        // The fields differ so that the result tells which one was used: completed_at would give
        // baseTime + 9000, created gives baseTime + 5000.
        QTest::newRow("unfinished tasks ignore completed_at")
            << R"({"state":"transferring","completed_at":1700000009,"created":1700000005})" << baseTime + 5000;
        // There is no created here, so updated is the fallback.
        QTest::newRow("unfinished: created, then updated") << R"({"state":"offered","updated":1700000006})"
                                                           << baseTime + 6000;
        QTest::newRow("no time") << R"({"state":"completed"})" << qint64(0);
        // An object is neither a number nor numeric text, and with no other field left the result
        // is 0, the value for "no time".
        QTest::newRow("only a useless time") << R"({"state":"completed","completed_at":{"t":1}})" << qint64(0);
    }

    void completionTimes()
    {
        QFETCH(QString, task);
        QFETCH(qint64, time);
        QCOMPARE(completionTime(json(task)), time);
    }

    // The age is added to baseTime to form the "now" that is passed in, so the rows do not depend
    // on the clock. The pairs sit on both sides of each step: 59999 ms is still "just now", 60000
    // ms is one minute.
    void timeTexts_data()
    {
        QTest::addColumn<qint64>("age");
        QTest::addColumn<QString>("text");
        QTest::newRow("now") << qint64(0) << "刚刚";
        QTest::newRow("59,999 ms") << qint64(59999) << "刚刚";
        QTest::newRow("a minute") << qint64(60000) << "1分钟前";
        // Units are cut off, not rounded: 3599999 ms is 59.99 minutes and reads 59, just as
        // 86399999 ms reads 23 hours.
        QTest::newRow("just below an hour") << qint64(3599999) << "59分钟前";
        QTest::newRow("an hour") << qint64(3600000) << "1小时前";
        QTest::newRow("just below a day") << qint64(86399999) << "23小时前";
        QTest::newRow("a day") << qint64(86400000) << "2023-11-14 22:13:20";
        // A completion later than "now", as with a clock that was set back, shows the full date
        // instead of a negative age.
        QTest::newRow("in the future") << qint64(-1) << "2023-11-14 22:13:20";
    }

    void timeTexts()
    {
        QFETCH(qint64, age);
        QFETCH(QString, text);
        const QJsonObject task = done(1, peerA, true);
        QCOMPARE(relativeTimeText(task, baseTime + age), text);
        QCOMPARE(completionTimeText(task), QStringLiteral("2023-11-14 22:13:20"));
        QCOMPARE(completionTimeText(json(R"({"state":"completed"})")), QStringLiteral("时间未记录"));
        QCOMPARE(relativeTimeText(json(R"({"state":"completed"})"), baseTime), QStringLiteral("时间未记录"));
    }

    void taskPeers()
    {
        QCOMPARE(taskPeer(running(1, peerA, true)), peerA);
        QCOMPARE(taskPeer(running(1, peerB, false)), peerB);
        // The side that does not fit the direction is not used as a substitute: an outgoing task
        // that only has a sender has no peer.
        QCOMPARE(taskPeer(json(R"({"outgoing":true,"sender":"x"})")), QString());
        // A missing "outgoing" reads as false, so the task counts as incoming and the sender is
        // taken.
        QCOMPARE(taskPeer(json(R"({"recipient":"x","sender":"y"})")), QStringLiteral("y"));
    }

    void completionsBecomeUnreadUntilViewed()
    {
        const qint64 user = m_nextUser++;
        ViewedStore store;
        // A pass without tasks does not use up the baseline. Task 1, first listed in the next
        // pass, is therefore still recorded as read.
        store.sync(user, storeDevice, {});
        QCOMPARE(store.path(), viewedPath(user));
        QVERIFY(!QFileInfo::exists(viewedPath(user)));  // nothing changed, nothing written

        // The first pass that lists a completion is a baseline: what completed before is not news.
        store.sync(user, storeDevice, {done(1, peerA, true), running(2, peerA, true)});
        QVERIFY(!store.isUnread(done(1, peerA, true)));
        QCOMPARE(store.unreadCount(peerA, true), 0);
        // The time is kept as text, and a baseline completion gets a record too, with read already
        // true. That record is what later passes compare against.
        QCOMPARE(store.records().value(hexId(1)).toObject(),
                 (QJsonObject{{"time", QString::number(baseTime)}, {"read", true}}));

        // From then on a completion is unread until its computer and direction are viewed.
        const QJsonArray later{done(1, peerA, true), done(2, peerA, true, baseTime + 10), done(3, peerA, false),
                               done(4, peerB, true, baseTime + 5)};
        // Task 2 was listed as running, while 3 and 4 appear for the first time already completed.
        // All three become unread because the baseline is over; task 1 keeps its read record.
        store.sync(user, storeDevice, later);
        QCOMPARE(store.unreadCount(peerA, true), 1);
        QCOMPARE(store.unreadCount(peerA, false), 1);
        QCOMPARE(store.unreadCount(peerB, true), 1);
        QCOMPARE(store.unreadCount(peerB, false), 0);
        // With true as the second argument only unread tasks are candidates. Those are 2 at +10, 3
        // at +0 and 4 at +5, so 2 is the latest, and 4 once only peerB is asked for.
        QCOMPARE(store.latestTask({peerA, peerB}, true).value("id").toString(), hexId(2));
        QCOMPARE(store.latestTask({peerB}, true).value("id").toString(), hexId(4));
        // Peer ids are compared exactly; the upper-case form of a known id matches nothing, even
        // with read tasks included.
        QVERIFY(store.latestTask({peerA.toUpper()}, false).isEmpty());

        QVERIFY(store.markViewed(peerA, true));
        QCOMPARE(store.unreadCount(peerA, true), 0);
        QCOMPARE(store.unreadCount(peerA, false), 1);
        // Viewing covered the outgoing direction only. The unread search is left with the incoming
        // task 3, while the search over all tasks still finds task 2, which is newer.
        QCOMPARE(store.latestTask({peerA}, true).value("id").toString(), hexId(3));
        QCOMPARE(store.latestTask({peerA}, false).value("id").toString(), hexId(2));
        // True means that the viewed state stands, not that something changed. False is the answer
        // when a save fails, as failedSavesRollBackOrRetry shows.
        QVERIFY(store.markViewed(peerA, true));  // nothing left to mark

        // A later completion time is a new completion.
        store.sync(user, storeDevice, {done(1, peerA, true, baseTime + 99), done(2, peerA, true, baseTime + 10)});
        QVERIFY(store.isUnread(done(1, peerA, true, baseTime + 99)));
        // The task passed in is judged by its own completion time. The record now holds baseTime +
        // 99, so the old form of task 1 with baseTime is not the unread completion.
        QVERIFY(!store.isUnread(done(1, peerA, true)));
        QCOMPARE(store.unreadCount(peerA, true), 1);

        // A completion that turns into something else loses its record; one without a valid computer gets none.
        QJsonObject nowhere = done(5, QStringLiteral("somewhere"), true);
        // Task 1 keeps its id but is now cancelled, and task 5 names a peer that is no valid id.
        // Task 2 stays completed at the time already viewed, so nothing is left to count.
        store.sync(user, storeDevice, {running(1, peerA, true, "cancelled"), done(2, peerA, true, baseTime + 10), nowhere});
        QVERIFY(!store.records().contains(hexId(1)));
        QVERIFY(!store.records().contains(hexId(5)));
        QVERIFY(store.latestTask({"somewhere"}, false).isEmpty());
        QCOMPARE(store.unreadCount(peerA, true), 0);
    }

    void aTaskSeenRunningIsUnreadEvenInTheBaseline()
    {
        const qint64 user = m_nextUser++;
        ViewedStore store;
        // A running task without a time leaves the baseline open, so the next pass is still the
        // baseline. Task 1 becomes unread there because it was seen unfinished; task 2 was not and
        // is recorded as read.
        store.sync(user, storeDevice, {running(1, peerA, false, "offered")});
        store.sync(user, storeDevice, {done(1, peerA, false), done(2, peerA, false)});
        QVERIFY(store.isUnread(done(1, peerA, false)));
        QVERIFY(!store.isUnread(done(2, peerA, false)));
        QCOMPARE(store.unreadCount(peerA, false), 1);

        // A running task with a time already ends the baseline.
        ViewedStore timed;
        QJsonObject started = running(3, peerA, false);
        started.insert("created", 1690000000);
        // The number is raised only in the second call, so both passes belong to the same user.
        // Otherwise the second would be a first pass again, and task 4 would count as old.
        timed.sync(m_nextUser, storeDevice, {started});
        timed.sync(m_nextUser++, storeDevice, {started, done(4, peerA, false)});
        QVERIFY(timed.isUnread(done(4, peerA, false)));
    }

    void equalTimesPreferTheGreaterId()
    {
        const qint64 user = m_nextUser++;
        ViewedStore store;
        // All three completions share baseTime. The greatest id is listed in the middle, so
        // neither the first nor the last position can produce the expected answer.
        store.sync(user, storeDevice, {done(7, peerA, true), done(9, peerB, false), done(8, peerA, false)});
        QCOMPARE(store.latestTask({peerA, peerB}, false).value("id").toString(), hexId(9));
        QCOMPARE(store.latestTask({peerA}, false).value("id").toString(), hexId(8));
        // The single pass was a baseline, so every record is read and the search for unread tasks
        // comes back empty.
        QVERIFY(store.latestTask({peerA}, true).isEmpty());
    }

    void viewedStateSurvivesARestart()
    {
        const qint64 user = m_nextUser++;
        // Tasks 2 and 3 are listed as running first, so their completion in the second pass is
        // news. Task 1 belongs to the baseline.
        const QJsonArray before{done(1, peerA, true), running(2, peerA, true), running(3, peerB, false)};
        const QJsonArray after{done(1, peerA, true), done(2, peerA, true, baseTime + 1), done(3, peerB, false)};
        {
            // The scope ends this store before the next one starts, so whatever the second store
            // knows has to come from the file.
            ViewedStore store;
            store.sync(user, storeDevice, before);
            store.sync(user, storeDevice, after);
            QCOMPARE(store.unreadCount(peerA, true), 1);
            QCOMPARE(store.unreadCount(peerB, false), 1);
            QVERIFY(store.markViewed(peerB, false));
        }
        const QByteArray file = readBytes(viewedPath(user));
        // The three checks fix the layout: compact JSON without spaces, its keys in the sorted
        // order of QJsonObject, so "records" comes before "version".
        QVERIFY(file.startsWith("{\"records\":{"));
        QVERIFY(file.endsWith(",\"version\":1}"));
        QVERIFY(!file.contains(' '));
        QVERIFY(file.contains(QStringLiteral("\"time\":\"%1\"").arg(baseTime + 1).toLatin1()));

        // The next run starts with a baseline pass: left unseen stays unseen, seen stays seen, and what completed
        // while the program was closed is not announced.
        ViewedStore restarted;
        QJsonArray listed = after;
        listed.append(done(4, peerB, false));
        restarted.sync(user, storeDevice, listed);
        QCOMPARE(restarted.unreadCount(peerA, true), 1);
        // Two different reasons lead to zero: task 3 was viewed before the restart, and task 4 is
        // first met in the baseline pass of the new store.
        QCOMPARE(restarted.unreadCount(peerB, false), 0);
        QVERIFY(restarted.isUnread(done(2, peerA, true, baseTime + 1)));
        QVERIFY(!restarted.isUnread(done(4, peerB, false)));
    }

    void storedRecordsAreCheckedOnLoading_data()
    {
        const QByteArray good = record(1, "\"1700000000000\"");
        const QByteArray valid = "{\"version\":1,\"records\":{" + good + "}}";
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QStringList>("kept");
        QTest::newRow("valid") << valid << QStringList{hexId(1)};
        // Line feeds after the closing brace are legal JSON white space, so the padding changes
        // the size and nothing else. This row fills the file to exactly viewedFileLimit bytes; the
        // next adds one more and the whole content is refused.
        QTest::newRow("exactly the limit") << valid + QByteArray(int(viewedFileLimit) - valid.size(), '\n')
                                           << QStringList{hexId(1)};
        QTest::newRow("one byte over") << valid + QByteArray(int(viewedFileLimit) + 1 - valid.size(), '\n')
                                       << QStringList{};
        QTest::newRow("version 2") << "{\"version\":2,\"records\":{" + good + "}}" << QStringList{};
        QTest::newRow("version as text") << "{\"version\":\"1\",\"records\":{" + good + "}}" << QStringList{};
        QTest::newRow("records not an object") << QByteArray("{\"version\":1,\"records\":[]}") << QStringList{};
        // The length is given because the content starts with a zero byte, where a plain C string
        // would end.
        QTest::newRow("garbage") << QByteArray("\x00\xff{{", 4) << QStringList{};
        // Three records are dropped one by one: an upper-case id, a value that is no object, and a
        // time of 33 characters. Kept are a time of 32 characters, a time as a number, and a
        // record with an unknown field and no time at all.
        QTest::newRow("bad records among good ones")
            << "{\"version\":1,\"records\":{" + good + ",\"" + hexId(0xabc).toUpper().toLatin1() + "\":{},\""
                   + hexId(3).toLatin1() + "\":5,\"" + hexId(4).toLatin1() + "\":{\"time\":\"" + QByteArray(33, '1')
                   + "\"}," + record(5, "\"" + QByteArray(32, '1') + "\"") + "," + record(6, "17")
                   + ",\"" + hexId(7).toLatin1() + "\":{\"note\":[1,2]}}}"
            << QStringList{hexId(1), hexId(5), hexId(6), hexId(7)};
    }

    void storedRecordsAreCheckedOnLoading()
    {
        QFETCH(QByteArray, content);
        QFETCH(QStringList, kept);
        const qint64 user = m_nextUser++;
        QVERIFY(zoravi::test::writeFile(viewedPath(user), content));
        ViewedStore store;
        store.sync(user, storeDevice, {});
        // QJsonObject returns its keys sorted, so the expected ids have to be listed in ascending
        // order.
        QCOMPARE(store.records().keys(), kept);
        QCOMPARE(readBytes(viewedPath(user)), content);  // loading alone never writes
        // Fields the store does not know are carried along when a record is loaded.
        if (kept.contains(hexId(7)))
            QCOMPARE(store.records().value(hexId(7)).toObject().value("note").toArray().size(), 2);
    }

    void numberTimesAreRewrittenAsText()
    {
        const qint64 user = m_nextUser++;
        // The planted record has the right moment and is marked read, but its time is a number.
        // After the sync the completion is unread all the same, even in a first pass, and the file
        // holds the time as text.
        QVERIFY(zoravi::test::writeFile(viewedPath(user),
                                        "{\"version\":1,\"records\":{" + record(1, "1700000000000", true) + "}}"));
        ViewedStore store;
        store.sync(user, storeDevice, {done(1, peerA, true)});
        QVERIFY(store.isUnread(done(1, peerA, true)));
        QVERIFY(readBytes(viewedPath(user)).contains("\"time\":\"1700000000000\""));
    }

    void pruningRemovesTheOldestUnlistedRecords()
    {
        const qint64 user = m_nextUser++;
        QByteArray records;
        // The times rise with the number, so record 1 is the oldest. Record 2003 is the exception:
        // its time is the text "later", which has no numeric value.
        for (int n = 1; n <= 2003; ++n) {
            const QByteArray time = n == 2003 ? "\"later\"" : "\"" + QByteArray::number(baseTime + n) + "\"";
            records += (n > 1 ? "," : "") + record(n, time, true);
        }
        QVERIFY(zoravi::test::writeFile(viewedPath(user), "{\"version\":1,\"records\":{" + records + "}}"));
        ViewedStore store;
        // The two oldest are listed and stay; a time that is no number counts as the oldest.
        store.sync(user, storeDevice, {done(1, peerA, true, baseTime + 1), done(2, peerA, true, baseTime + 2)});
        // Of 2003 records three have to go to reach the limit. 2003 goes first as the oldest, 1
        // and 2 are passed over because they are listed, then 3 and 4 follow. Record 5 is the
        // first to survive by age.
        QCOMPARE(store.records().size(), viewedRecordLimit);
        for (int n : {2003, 3, 4})
            QVERIFY2(!store.records().contains(hexId(n)), qPrintable(QString::number(n)));
        for (int n : {1, 2, 5, 2002})
            QVERIFY2(store.records().contains(hexId(n)), qPrintable(QString::number(n)));
        ViewedStore restarted;
        // A second store sees the limit too, which shows that the pruned records were written to
        // the file and not just dropped from memory.
        restarted.sync(user, storeDevice, {});
        QCOMPARE(restarted.records().size(), viewedRecordLimit);
    }

    void failedSavesRollBackOrRetry()
    {
        const qint64 user = m_nextUser++;
        ViewedStore store;
        // Task 9 is there to make the first pass write a file; task 1 is seen running so that its
        // completion will be unread.
        store.sync(user, storeDevice, {running(1, peerA, true), done(9, peerA, true)});
        QVERIFY(QFileInfo::exists(viewedPath(user)));

        // A folder where the file has to land: every save fails.
        QVERIFY(QFile::remove(viewedPath(user)));
        QVERIFY(QDir().mkpath(viewedPath(user)));
        // The failed save does not undo the sync: the new completion is counted from memory.
        // Viewing is different, since markViewed reports the failure and puts the unread state
        // back.
        store.sync(user, storeDevice, {done(1, peerA, true), done(9, peerA, true)});
        QCOMPARE(store.unreadCount(peerA, true), 1);
        QVERIFY(!store.markViewed(peerA, true));
        QCOMPARE(store.unreadCount(peerA, true), 1);  // the badge stays

        // Once the way is clear, the next sync writes what is still unsaved, and viewing works.
        QVERIFY(QDir(viewedPath(user)).removeRecursively());
        // The list is the same as in the failed pass, so it brings no change of its own. The file
        // appears only because the store remembers that its records are still unsaved.
        store.sync(user, storeDevice, {done(1, peerA, true), done(9, peerA, true)});
        QVERIFY(readBytes(viewedPath(user)).contains(hexId(1).toLatin1()));
        QVERIFY(store.markViewed(peerA, true));
        ViewedStore restarted;
        restarted.sync(user, storeDevice, {done(1, peerA, true)});
        QCOMPARE(restarted.unreadCount(peerA, true), 0);
    }

    void noUserOrInvalidDeviceKeepsNothing_data()
    {
        QTest::addColumn<qint64>("user");
        QTest::addColumn<QString>("deviceId");
        QTest::newRow("signed out") << qint64(0) << storeDevice;
        // A device id has to be lower case and must not carry path parts, since it becomes part of
        // the file name.
        QTest::newRow("upper-case device") << qint64(299) << storeDevice.toUpper();
        QTest::newRow("device with a path") << qint64(299) << QStringLiteral("../../x");
    }

    void noUserOrInvalidDeviceKeepsNothing()
    {
        QFETCH(qint64, user);
        QFETCH(QString, deviceId);
        ViewedStore store;
        // For a valid user this pair of passes would leave task 1 unread. Here nothing is kept,
        // not even in memory.
        store.sync(user, deviceId, {running(1, peerA, true)});
        store.sync(user, deviceId, {done(1, peerA, true)});
        QVERIFY(store.path().isEmpty());
        QCOMPARE(store.unreadCount(peerA, true), 0);
        QVERIFY(store.latestTask({peerA}, false).isEmpty());
        QVERIFY(!store.save());
        // Looks for the folder of the user, not just the file, so an empty folder left behind
        // would fail as well.
        QVERIFY(!QFileInfo::exists(QFileInfo(settingsPath()).absolutePath() + "/transfer-state/"
                                   + QString::number(user)));
    }

    void completionTabBadge_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<bool>("checked");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("theme");
        QTest::newRow("none") << 0 << false << true << "dark";
        QTest::newRow("one") << 1 << false << true << "dark";
        QTest::newRow("many, checked") << 12 << true << true << "light";
        QTest::newRow("disabled") << 3 << false << false << "lime";
        QTest::newRow("none, checked") << 0 << true << true << "girl";
    }

    void completionTabBadge()
    {
        QFETCH(int, count);
        QFETCH(bool, checked);
        QFETCH(bool, enabled);
        QFETCH(QString, theme);
        // Set before the tab is made and before colors() is asked, so that the tab and the
        // expected dot colour belong to the same theme.
        qApp->setProperty("zoraviTheme", theme);
        CompletionTab tab(QStringLiteral("已接收完成"));
        tab.setCheckable(true);
        tab.setChecked(checked);
        tab.setEnabled(enabled);
        tab.resize(120, 34);
        // Starting from 5 makes each row a change. In the rows with 0 the badge, the tool tip and
        // the accessible description have to be taken away again, not merely never set.
        tab.setUnreadCount(5);
        tab.setUnreadCount(count);
        QCOMPARE(tab.unreadCount(), count);
        // Reads the count through the Qt property system, which finds it by name, as well as
        // through the getter.
        QCOMPARE(tab.property("unreadCount"), QVariant(count));
        const QString tip = count ? QStringLiteral("有 %1 个新完成的文件，点击查看").arg(count) : QString();
        QCOMPARE(tab.toolTip(), tip);
        QCOMPARE(tab.accessibleDescription(), tip);

        const QColor dot = QColor::fromString(ui_theme::colors().statusError);
        const QImage image = tab.grab().toImage();
        // The dot is centred 10 pixels from the right edge and 7 from the top, at (110, 7) in the
        // 120 pixel wide tab. Image and widget coordinates agree only at a device pixel ratio of
        // 1.
        const QColor centre = image.pixelColor(120 - 10, 7);
        QCOMPARE(centre == dot, count != 0);
        // The dot is 8 pixels across: just outside it the button shows through.
        if (count != 0) {
            // With a radius of 4 the dot covers x from 106 to 114 and y from 3 to 11. The points
            // (105, 7) and (110, 12) lie one pixel beyond its left and lower edge.
            QCOMPARE(image.pixelColor(120 - 15, 7) == dot, false);
            QCOMPARE(image.pixelColor(120 - 10, 12) == dot, false);
        }
        // An invalid QVariant removes the dynamic property, so the theme does not carry over to
        // the next row.
        qApp->setProperty("zoraviTheme", QVariant());
    }
};

ZORAVI_TEST_MAIN(TestViewedStore)
#include "tst_viewed_store.moc"
