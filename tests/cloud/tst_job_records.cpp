// The merged job list: which record wins for an id, the newest-first order with its ties, the active test, the
// path key (exact on Linux) and the reading of reply bodies.
#include "cloud/job_records.h"
#include "support/test_main.h"

#include <QJsonDocument>
#include <QTest>

using namespace zoravi::cloud;

// The merge table uses this list as its "locals" column. QTest stores and fetches column values
// through their metatype.
Q_DECLARE_METATYPE(QList<zoravi::cloud::LocalRecord>)

namespace {

// The three ids have equal length and sort as text a, b, c. The tie rows rely on that: at equal
// "created" the expected order is C, B, A.
const QString IdA = QString(32, QLatin1Char('a'));
const QString IdB = QString(32, QLatin1Char('b'));
const QString IdC = QString(32, QLatin1Char('c'));

// Builds the smallest record the merge and order tests need. The default state serves the order
// rows, which compare ids and ignore the state.
QJsonObject job(const QString& id, const QJsonValue& created, const QString& state = QStringLiteral("running"))
{
    QJsonObject record { { "id", id }, { "state", state } };
    // Only Undefined leaves the key out. A null is still written, so a missing "created" and a
    // null one stay different inputs.
    if (!created.isUndefined())
        record.insert("created", created);
    return record;
}

// Keeps one entry per record, an empty string where the id is missing, so comparing the lists also
// checks how many records came back.
QStringList ids(const QJsonArray& records)
{
    QStringList list;
    for (const QJsonValue& record : records)
        list.append(record.toObject().value("id").toString());
    return list;
}

// In the merge rows the candidates for an id differ in their state, so the state text tells which
// record won.
QStringList states(const QJsonArray& records)
{
    QStringList list;
    for (const QJsonValue& record : records)
        list.append(record.toObject().value("state").toString());
    return list;
}

}  // namespace

// QTest runs each slot with a "_data" partner once per row of that table. The cases share no
// members: records are built with job(), passed to the functions under test and reduced to plain
// lists by ids() or states().
class TestJobRecords : public QObject {
    Q_OBJECT

private slots:
    // Each row gives the server's jobs, the local submissions and the states expected in list
    // order. The middle value of a LocalRecord is true in the rows that treat the submission as
    // open and false where it is done, failed or final.
    void mergeChoosesOneRecordPerId_data()
    {
        QTest::addColumn<QJsonArray>("jobs");
        QTest::addColumn<QList<LocalRecord>>("locals");
        QTest::addColumn<QStringList>("expectedStates");

        const QJsonObject serverUploading = job(IdA, 10, "uploading");
        const QJsonObject localUploading = job(IdA, 10, "uploading");
        QJsonObject localWithMessage = localUploading;
        localWithMessage.insert("message", "正在后台上传图片");

        QTest::newRow("open submission shows its local state over the server's")
            << QJsonArray { serverUploading } << QList<LocalRecord> { { IdA, true, job(IdA, 10, "paused") } }
            << QStringList { "paused" };
        // Same id and same "created" as the row above, but the flag is false, so the local
        // "uploading" must vanish behind the server's "queued".
        QTest::newRow("done submission gives way to the server record")
            << QJsonArray { job(IdA, 10, "queued") } << QList<LocalRecord> { { IdA, false, job(IdA, 10, "uploading") } }
            << QStringList { "queued" };
        // The server knows only B, so the finished local A has nothing to give way to. A was
        // created at 10 and B at 5, which puts "failed" before "completed".
        QTest::newRow("failed submission the server never listed stays")
            << QJsonArray { job(IdB, 5, "completed") } << QList<LocalRecord> { { IdA, false, job(IdA, 10, "failed") } }
            << QStringList { "failed", "completed" };
        // Both entries have the same id and the same "created", so nothing but their position in
        // the array can decide between them.
        QTest::newRow("later server duplicate replaces the earlier")
            << QJsonArray { job(IdA, 10, "running"), job(IdA, 10, "archiving") } << QList<LocalRecord> {}
            << QStringList { "archiving" };
        QTest::newRow("final submission after an open one of the same id keeps the open one")
            << QJsonArray {}
            << QList<LocalRecord> { { IdA, true, job(IdA, 10, "submitting") }, { IdA, false, job(IdA, 10, "cancelled") } }
            << QStringList { "submitting" };
        // Without a "jobs" key jobList must give an empty array, which the merge takes like a
        // server that lists nothing.
        QTest::newRow("no jobs key still lists local submissions")
            << jobList(QJsonObject { { "other", 1 } }) << QList<LocalRecord> { { IdC, true, job(IdC, 3, "checking") } }
            << QStringList { "checking" };
    }

    void mergeChoosesOneRecordPerId()
    {
        QFETCH(QJsonArray, jobs);
        QFETCH(QList<LocalRecord>, locals);
        QFETCH(QStringList, expectedStates);
        QCOMPARE(states(mergeRecords(jobs, locals)), expectedStates);
    }

    // Both sides say "uploading", so a comparison of states could not tell them apart. The message
    // exists only in the local record and shows that this one survived.
    void uploadingSubmissionIsListedOnceWithItsMessage()
    {
        QJsonObject local = job(IdA, 10, "uploading");
        local.insert("message", "正在后台上传图片");
        const QJsonArray records = mergeRecords({ job(IdA, 10, "uploading") }, { { IdA, true, local } });
        QCOMPARE(records.size(), 1);
        QCOMPARE(records.first().toObject().value("message").toString(), QStringLiteral("正在后台上传图片"));
    }

    void orderIsNewestFirstWithTies_data()
    {
        QTest::addColumn<QJsonArray>("jobs");
        QTest::addColumn<QStringList>("expected");

        QTest::newRow("by created") << QJsonArray { job(IdA, 1.5), job(IdB, 3), job(IdC, 2) }
                                    << QStringList { IdB, IdC, IdA };
        // The input A, C, B is neither the expected order nor its reverse, so the result has to
        // come from comparing ids.
        QTest::newRow("equal created: greater id first")
            << QJsonArray { job(IdA, 7), job(IdC, 7), job(IdB, 7) } << QStringList { IdC, IdB, IdA };
        // The text "1700000000" must not be read as a number, or B would lead. Missing and text
        // values rank alike, below 1, and their tie falls to the greater id: C before B.
        QTest::newRow("missing or text created after positive numbers")
            << QJsonArray { job(IdC, QJsonValue(QJsonValue::Undefined)), job(IdB, "1700000000"), job(IdA, 1) }
            << QStringList { IdA, IdC, IdB };
        QTest::newRow("fractions count") << QJsonArray { job(IdA, 100.25), job(IdB, 100.5) }
                                         << QStringList { IdB, IdA };
    }

    void orderIsNewestFirstWithTies()
    {
        QFETCH(QJsonArray, jobs);
        QFETCH(QStringList, expected);
        QCOMPARE(ids(mergeRecords(jobs, {})), expected);
    }

    // Mixed "created" kinds must still sort without breaking the order's rules (a broken order is undefined
    // behaviour for std::sort).
    void orderIsConsistentOverMixedValues()
    {
        QJsonArray jobs;
        const QList<QJsonValue> values { QJsonValue(), QJsonValue("x"), QJsonValue(0), QJsonValue(5),
                                         QJsonValue(QJsonValue::Null), QJsonValue(true), QJsonValue(-3) };
        // The ids are the numbers 0 to 199 padded to 32 digits, so they are unique and the merge
        // may drop none. The values repeat every seven records, which gives many ties within a
        // kind and many meetings between kinds.
        for (int i = 0; i < 200; ++i)
            jobs.append(job(QString::number(i).rightJustified(32, '0'), values.at(i % values.size())));
        const QJsonArray records = mergeRecords(jobs, {});
        QCOMPARE(records.size(), 200);
        // The arguments are swapped on purpose: no record may sort before the one ahead of it.
        // Equal neighbours pass too, since a strict order answers false for them.
        for (qsizetype i = 1; i < records.size(); ++i)
            QVERIFY(!recordNewerFirst(records.at(i).toObject(), records.at(i - 1).toObject()));
    }

    void activeStates_data()
    {
        QTest::addColumn<QJsonValue>("state");
        QTest::addColumn<bool>("active");
        // These four exact texts are the final states. Whatever else a record holds counts as
        // active, including a state the program does not know.
        for (const char* state : { "completed", "failed", "cancelled", "expired" })
            QTest::newRow(state) << QJsonValue(state) << false;
        // "Completed" is active because the match is case-sensitive. The empty text gets a row
        // name of its own, as it cannot serve as one.
        for (const char* state : { "uploading", "queued", "running", "archiving", "uncertain", "paused",
                                   "local-queued", "Completed", "" })
            QTest::newRow(*state ? state : "empty") << QJsonValue(state) << true;
        QTest::newRow("absent") << QJsonValue(QJsonValue::Undefined) << true;
        QTest::newRow("number") << QJsonValue(3) << true;
    }

    void activeStates()
    {
        QFETCH(QJsonValue, state);
        QFETCH(bool, active);
        QJsonObject record;
        // Undefined stands for a record without the key, which is a different case from an empty
        // state.
        if (!state.isUndefined())
            record.insert("state", state);
        QCOMPARE(isActiveRecord(record), active);
    }

    // Paused, uncertain and running count; expired and completed do not, which makes 3.
    void countsActiveRecords()
    {
        QJsonArray records;
        for (const char* state : { "paused", "uncertain", "expired", "completed", "running" })
            records.append(QJsonObject { { "state", state } });
        QCOMPARE(activeRecordCount(records), 3);
    }

    // The test creates none of these paths, so two keys must agree through the text alone:
    // "/data/x/../prints/a.tif" reduces to "/data/prints/a.tif". Letter case and backslashes must
    // survive, because on Linux they make different file names.
    void pathKeysCompareExactly_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<bool>("same");
        QTest::newRow("dot segments") << "/data/prints/./a.tif" << "/data/prints/a.tif" << true;
        QTest::newRow("double slash") << "/data//prints/a.tif" << "/data/prints/a.tif" << true;
        QTest::newRow("parent segment") << "/data/x/../prints/a.tif" << "/data/prints/a.tif" << true;
        QTest::newRow("letter case differs") << "/data/prints/A.tif" << "/data/prints/a.tif" << false;
        QTest::newRow("backslash is a name character") << "/data/prints\\a.tif" << "/data/prints/a.tif" << false;
    }

    void pathKeysCompareExactly()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(bool, same);
        QCOMPARE(pathKey(a) == pathKey(b), same);
    }

    // Only a complete JSON object yields a value. "[]" is valid JSON and still refused, and one
    // stray character after the closing brace spoils the whole body.
    void replyBodies_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("object");
        QTest::newRow("object") << QByteArray(R"({"jobs":[]})") << true;
        QTest::newRow("empty body") << QByteArray() << false;
        QTest::newRow("array") << QByteArray("[]") << false;
        QTest::newRow("truncated") << QByteArray(R"({"jobs":[)") << false;
        QTest::newRow("trailing garbage") << QByteArray(R"({"a":1}x)") << false;
    }

    void replyBodies()
    {
        QFETCH(QByteArray, body);
        QFETCH(bool, object);
        QCOMPARE(replyObject(body).has_value(), object);
    }

    // A "jobs" value of the wrong type reads as an empty list and not as a failure, so callers can
    // pass the result straight to the merge.
    void jobListReadsOnlyAnArray()
    {
        QCOMPARE(jobList(QJsonObject { { "jobs", QJsonObject { { "a", 1 } } } }).size(), 0);
        QCOMPARE(jobList(QJsonObject { { "jobs", "x" } }).size(), 0);
        QCOMPARE(jobList(QJsonObject { { "jobs", QJsonArray { job(IdA, 1) } } }).size(), 1);
    }
};

ZORAVI_TEST_GUILESS_MAIN(TestJobRecords)
#include "tst_job_records.moc"
