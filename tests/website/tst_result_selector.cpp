// Result selection: filters by website and match kind, grouping by kind or keeping the order, only the newest
// call answered, nothing answered after the selector is gone, and a superseded job stopping at once.
#include "support/test_main.h"
#include "website/result_selector.h"

#include <QJsonObject>
#include <QTest>

using namespace zoravi::website;

namespace {

// The number n in "ref" identifies a row, so a test can state the expected order as a short list
// of numbers.
QJsonObject row(int n, const QString& kind, const QString& website = QStringLiteral("站酷"))
{
    return { { "ref", n }, { "match_type", kind }, { "library_name", website } };
}

// An entry that isn't an object turns into an empty one and yields 0, which is why the "not
// objects" case expects two zeros.
QList<int> refs(const QJsonArray& rows)
{
    QList<int> list;
    for (const QJsonValue& value : rows)
        list.append(value.toObject().value("ref").toInt());
    return list;
}

// Makes the asynchronous call look like a plain function. The selector is local, so each use
// starts without earlier calls that could supersede it.
ResultSelection selectNow(const QJsonArray& rows, const QString& website, const QString& kind, bool keepOrder)
{
    ResultSelector selector;
    std::optional<ResultSelection> result;
    selector.select(rows, website, kind, keepOrder, [&](ResultSelection selection) { result = selection; });
    // Waiting runs the event loop, which lets the answer arrive. QVERIFY can't be used in a
    // function that returns a value, so a missing answer ends the program with qFatal.
    if (!QTest::qWaitFor([&] { return result.has_value(); }, zoravi::test::HangGuardMs))
        qFatal("no selection");
    return *result;
}

}  // namespace

class TestResultSelector : public QObject {
    Q_OBJECT

private slots:
    void selections_data()
    {
        QTest::addColumn<QJsonArray>("rows");
        QTest::addColumn<QString>("website");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("keepOrder");
        QTest::addColumn<QList<int>>("expected");
        QTest::addColumn<QList<int>>("counts");  // match, similar, plain
        QTest::addColumn<bool>("grouped");

        const QJsonArray mixed = { row(1, ""), row(2, "match"), row(3, "similar"), row(4, "match") };
        QTest::newRow("empty") << QJsonArray() << "" << "" << false << QList<int>() << QList<int> { 0, 0, 0 } << false;
        // Matches come first (2, 4), then similar rows (3), then plain ones (1). Within a kind the
        // rows keep their incoming order.
        QTest::newRow("grouped by kind") << mixed << "" << "" << false << QList<int> { 2, 4, 3, 1 }
                                         << QList<int> { 2, 1, 1 } << true;
        // Keeping the order doesn't affect the counts, but grouped is false because the rows are
        // not sorted by kind.
        QTest::newRow("order kept") << mixed << "" << "" << true << QList<int> { 1, 2, 3, 4 }
                                    << QList<int> { 2, 1, 1 } << false;
        // "Match" and "exact" are not kinds, so all three rows are plain. With no match or similar
        // row there is nothing to group.
        QTest::newRow("all plain") << QJsonArray { row(5, ""), row(6, "Match"), row(7, "exact") } << "" << ""
                                   << false << QList<int> { 5, 6, 7 } << QList<int> { 0, 0, 3 } << false;
        // Counts are taken after the filter, so the two matches and the plain row don't appear in
        // them. One remaining kind is enough for grouped to be true.
        QTest::newRow("only similar") << mixed << "" << "similar" << false << QList<int> { 3 }
                                      << QList<int> { 0, 1, 0 } << true;
        QTest::newRow("capital Match is no match")
            << QJsonArray { row(1, "Match"), row(2, "match") } << "" << "match" << false << QList<int> { 2 }
            << QList<int> { 1, 0, 0 } << true;
        // Rows 1, 3 and 4 all show the name 昵图网, but row 4 has a library id and so the key
        // "library:L". The website filter compares keys, not names.
        const QJsonArray sites = { row(1, "match", "昵图"), row(2, "similar", "Etsy"), row(3, "", "昵图网"),
                                   QJsonObject { { "ref", 4 }, { "library_id", "L" }, { "library_name", "昵图网" } } };
        QTest::newRow("website key") << sites << "website:昵图网" << "" << false << QList<int> { 1, 3 }
                                     << QList<int> { 1, 0, 1 } << true;
        // This row has no match_type at all and counts as plain, so the result isn't grouped.
        QTest::newRow("library key") << sites << "library:L" << "" << false << QList<int> { 4 }
                                     << QList<int> { 0, 0, 1 } << false;
        QTest::newRow("unknown website") << sites << "website:Nowhere" << "" << false << QList<int>()
                                         << QList<int> { 0, 0, 0 } << false;
        // Entries that aren't objects are kept and counted as plain rows; they are not dropped.
        QTest::newRow("not objects") << QJsonArray { 1, "x" } << "" << "" << false << QList<int> { 0, 0 }
                                     << QList<int> { 0, 0, 2 } << false;
    }

    void selections()
    {
        QFETCH(QJsonArray, rows);
        QFETCH(QString, website);
        QFETCH(QString, kind);
        QFETCH(bool, keepOrder);
        QFETCH(QList<int>, expected);
        QFETCH(QList<int>, counts);
        QFETCH(bool, grouped);
        const ResultSelection selection = selectNow(rows, website, kind, keepOrder);
        QCOMPARE(refs(selection.rows), expected);
        QCOMPARE((QList<int> { selection.matchCount, selection.similarCount, selection.plainCount }), counts);
        QCOMPARE(selection.grouped, grouped);
        // Each selected row falls into exactly one kind, so the three counts add up to the number
        // of rows.
        QCOMPARE(selection.matchCount + selection.similarCount + selection.plainCount, selection.rows.size());
    }

    void onlyTheNewestCallIsAnswered()
    {
        // The large array keeps the first job busy, so the second call normally comes while it is
        // still at work.
        QJsonArray many;
        for (int i = 0; i < 200000; ++i)
            many.append(row(i, i % 3 == 0 ? "match" : "similar"));
        ResultSelector selector;
        QList<int> answered;
        selector.select(many, {}, {}, false, [&](ResultSelection) { answered.append(1); });
        // Made without a turn of the event loop after the first call. From here on the first
        // callback must not run, even if its job was already finished.
        selector.select({ row(1, "match") }, {}, {}, false, [&](ResultSelection) { answered.append(2); });
        QTRY_COMPARE(answered, QList<int> { 2 });
        // Leaves time for a late answer of the first call, which would append a 1 and fail the
        // comparison below.
        QTest::qWait(50);
        QCOMPARE(answered, QList<int> { 2 });
    }

    void supersededJobStopsAtOnce()
    {
        // The flag is set before the work starts, and selectResults is called directly without a
        // selector, so the outcome doesn't depend on timing.
        std::atomic<bool> cancelled { true };
        QJsonArray rows;
        for (int i = 0; i < 1000; ++i)
            rows.append(row(i, "match"));
        // A stopped job returns an empty selection and no partial one: none of the 1000 matches
        // are in the rows or in the count.
        const ResultSelection stopped = selectResults(rows, {}, {}, false, cancelled);
        QVERIFY(stopped.rows.isEmpty());
        QCOMPARE(stopped.matchCount, 0);
        QVERIFY(!stopped.grouped);
    }

    void nothingIsAnsweredAfterTheSelectorIsGone()
    {
        QJsonArray many;
        for (int i = 0; i < 100000; ++i)
            many.append(row(i, "match"));
        // Declared outside the block so that it outlives the selector; the callback holds a
        // reference to it, and a late call would still write to a living variable.
        bool answered = false;
        {
            // Destroyed at the end of this block, right after the call, while its job is most
            // likely still waiting or running.
            ResultSelector selector;
            selector.select(many, {}, {}, false, [&](ResultSelection) { answered = true; });
        }
        // Another selector's job queues behind the cancelled one and still runs.
        std::optional<ResultSelection> later;
        ResultSelector other;
        other.select({ row(1, "") }, {}, {}, false, [&](ResultSelection selection) { later = selection; });
        QTRY_VERIFY(later.has_value());
        // The later answer alone doesn't prove that the first callback stays away, so a little
        // more time is given to it.
        QTest::qWait(50);
        QVERIFY(!answered);
    }
};

ZORAVI_TEST_MAIN(TestResultSelector)
#include "tst_result_selector.moc"
