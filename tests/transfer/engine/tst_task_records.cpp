// The merge of the service's task records into the held list (newest first): what replaces what, where new records
// go, ids listed twice, the cap, new relay attempts, and the local expiry of offers nobody started.
#include "support/test_main.h"
#include "transfer/engine/transfer_protocol.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QTest>

using namespace zoravi::transfer;

namespace {

// "n:updated:state" or "n:updated:state:relay epoch", n the id's number.
QJsonObject record(const QString& text)
{
    // Numbers in the text are decimal and the id is hexadecimal, so 10 gives an id ending in 0a.
    const QStringList parts = text.split(QLatin1Char(':'));
    // The id is padded with zeros to 32 hex digits, so "1" becomes 31 zeros and a 1, the form in
    // which the relay attempt columns spell ids out.
    QJsonObject task { { "id", QStringLiteral("%1").arg(parts.at(0).toInt(), 32, 16, QLatin1Char('0')) },
                       { "updated", parts.at(1).toDouble() },
                       { "state", parts.at(2) } };
    // Without a fourth part the key is absent rather than empty, and texts() relies on that to
    // give the same short text back.
    if (parts.size() > 3)
        task.insert("relay_epoch", parts.at(3));
    return task;
}

QJsonArray records(const QStringList& texts)
{
    QJsonArray list;
    for (const QString& text : texts)
        list.append(record(text));
    return list;
}

// The inverse of record(), in list order, so a comparison covers positions too. Fields other than
// these four do not show up in it.
QStringList texts(const QJsonArray& list)
{
    QStringList out;
    for (const QJsonValue& value : list) {
        const QJsonObject task = value.toObject();
        // A double is formatted with six significant digits by default, so rows need small
        // "updated" values: 1234567 would come back as 1.23457e+06.
        QString text = QStringLiteral("%1:%2:%3")
                           .arg(task.value("id").toString().toInt(nullptr, 16))
                           .arg(task.value("updated").toDouble())
                           .arg(task.value("state").toString());
        if (task.contains("relay_epoch"))
            text += QLatin1Char(':') + task.value("relay_epoch").toString();
        out.append(text);
    }
    return out;
}

}  // namespace

class TestTaskRecords : public QObject {
    Q_OBJECT

private slots:
    // Each row streams its values in the order of these columns, and merge() fetches them by the
    // same names and types.
    void merge_data()
    {
        QTest::addColumn<QStringList>("held");
        QTest::addColumn<QStringList>("incoming");
        QTest::addColumn<int>("maxCount");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<QStringList>("relayAttempts");

        // Each new record is put at the very front in turn: 3 goes before 1, then 4 before 3,
        // while the held ones keep their order.
        QTest::newRow("new records in front, the last listed first")
            << QStringList { "1:1:offered", "2:1:offered" } << QStringList { "3:1:offered", "4:1:offered" } << 10
            << QStringList { "4:1:offered", "3:1:offered", "1:1:offered", "2:1:offered" } << QStringList {};
        // Being updated last does not move record 2 forward; it keeps index 1.
        QTest::newRow("a listed record replaces the held one in its place")
            << QStringList { "1:1:offered", "2:1:offered", "3:1:offered" } << QStringList { "2:5:accepted" } << 10
            << QStringList { "1:1:offered", "2:5:accepted", "3:1:offered" } << QStringList {};
        QTest::newRow("an older record is left out")
            << QStringList { "1:5:accepted" } << QStringList { "1:4:offered" } << 10 << QStringList { "1:5:accepted" }
            << QStringList {};
        // Only a strictly older record is refused, so a state change that carries the same
        // "updated" value still gets through.
        QTest::newRow("an equally old record replaces")
            << QStringList { "1:5:accepted" } << QStringList { "1:5:completed" } << 10
            << QStringList { "1:5:completed" } << QStringList {};
        // Incoming records are also compared with those just merged: 1 is inserted, 3 replaces it,
        // and 2 is older than 3 and dropped.
        QTest::newRow("an id listed three times: the newest stays")
            << QStringList {} << QStringList { "5:1:offered", "5:3:completed", "5:2:accepted" } << 10
            << QStringList { "5:3:completed" } << QStringList {};
        QTest::newRow("a new record listed again stays in front")
            << QStringList { "1:1:offered" } << QStringList { "2:1:offered", "3:1:offered", "2:2:accepted" } << 10
            << QStringList { "3:1:offered", "2:2:accepted", "1:1:offered" } << QStringList {};
        // The merge does not remove duplicates already held; the second entry stays as it was.
        QTest::newRow("an id held twice: the first is replaced")
            << QStringList { "1:1:offered", "1:1:accepted" } << QStringList { "1:2:completed" } << 10
            << QStringList { "1:2:completed", "1:1:accepted" } << QStringList {};
        // The cut is made by position, after merging: 5, 4, 1, 2, 3 loses its last entry, although
        // all five have the same "updated" value.
        QTest::newRow("the cap keeps the newest")
            << QStringList { "1:1:offered", "2:1:offered", "3:1:offered" } << QStringList { "4:1:offered", "5:1:offered" }
            << 4 << QStringList { "5:1:offered", "4:1:offered", "1:1:offered", "2:1:offered" } << QStringList {};
        QTest::newRow("more new records than the cap")
            << QStringList { "1:1:offered" } << QStringList { "2:1:offered", "3:1:offered", "4:1:offered" } << 2
            << QStringList { "4:1:offered", "3:1:offered" } << QStringList {};
        // Only id 1 counts: it was already relay_requested and its epoch changed. Id 2 keeps its
        // epoch, and id 3 was held as accepted, so this is its first request. All three records
        // are replaced regardless.
        QTest::newRow("a new relay epoch on both sides is a new attempt")
            << QStringList { "1:1:relay_requested:e1", "2:1:relay_requested:e1", "3:1:accepted:e1" }
            << QStringList { "1:2:relay_requested:e2", "2:2:relay_requested:e1", "3:2:relay_requested:e2" } << 10
            << QStringList { "1:2:relay_requested:e2", "2:2:relay_requested:e1", "3:2:relay_requested:e2" }
            << QStringList { "00000000000000000000000000000001" };
        // The epochs differ, but the record is refused for its age (4 against 5), so the
        // difference must not be reported.
        QTest::newRow("an older relay epoch is no attempt")
            << QStringList { "1:5:relay_requested:e2" } << QStringList { "1:4:relay_requested:e1" } << 10
            << QStringList { "1:5:relay_requested:e2" } << QStringList {};
        // The first listing only inserts the record; the second finds it held with e1 and reports
        // the attempt.
        QTest::newRow("a record new in this heartbeat changes its epoch")
            << QStringList {} << QStringList { "4:1:relay_requested:e1", "4:2:relay_requested:e2" } << 10
            << QStringList { "4:2:relay_requested:e2" } << QStringList { "00000000000000000000000000000004" };
    }

    void merge()
    {
        QFETCH(QStringList, held);
        QFETCH(QStringList, incoming);
        QFETCH(int, maxCount);
        QFETCH(QStringList, expected);
        QFETCH(QStringList, relayAttempts);
        QJsonArray list = records(held);
        // The list is changed in place and the ids of new relay attempts are returned. With the
        // clock at 0 and no "created" in these records, expiry leaves the offers alone.
        const QStringList attempts = mergeTaskRecords(list, records(incoming), 0, maxCount);
        QCOMPARE(texts(list), expected);
        QCOMPARE(attempts, relayAttempts);
    }

    void namesLoseTheirTagsAndStaleOffersExpire()
    {
        constexpr qint64 day = 86400;
        // At the clock used below, 87401, this offer is 86401 seconds old, one second over the
        // day.
        QJsonObject offered = record("1:1:offered");
        offered.insert("created", 1000);
        offered.insert("secret", "k");
        offered.insert("sender_name", "设计部 [ZVR1] [ZVF1]");
        // As old as the expired offer, so only its accepted state keeps it from expiring.
        QJsonObject running = record("2:1:accepted");
        running.insert("created", 1000);
        running.insert("secret", "k");
        QJsonObject young = record("3:1:staged");
        // One second younger: exactly 86400 seconds old, which is still within the limit.
        young.insert("created", 1000 + 1);
        young.insert("secret", "k");
        QJsonArray list;
        // All three are new and go in front one by one, so the list ends up reversed: young at 0,
        // running at 1, offered at 2.
        mergeTaskRecords(list, QJsonArray { offered, running, young }, 1000 + day + 1, 10);
        const QJsonObject expired = list.at(2).toObject();
        QCOMPARE(expired.value("state").toString(), QStringLiteral("expired"));
        // Expiry also takes the secret out of the record, while the young offer, which can still
        // be accepted, keeps its own.
        QVERIFY(!expired.contains("secret"));
        QCOMPARE(expired.value("sender_name").toString(), QStringLiteral("设计部"));
        QCOMPARE(list.at(1).toObject().value("state").toString(), QStringLiteral("accepted"));
        QCOMPARE(list.at(0).toObject().value("state").toString(), QStringLiteral("staged"));
        QVERIFY(list.at(0).toObject().contains("secret"));
    }
};

ZORAVI_TEST_GUILESS_MAIN(TestTaskRecords)
#include "tst_task_records.moc"
