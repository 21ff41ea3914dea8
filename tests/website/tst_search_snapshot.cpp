// Poll replies made ready off the GUI thread: parsing, shared material field expansion with its strict index
// rules and limits, grouping against the previous list, delivery on the context's thread, nothing delivered
// once the context is gone, and the poll pacing rule.
#include "scripted_replies.h"
#include "support/test_main.h"
#include "website/search_snapshot.h"

#include <QJsonArray>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

using namespace zoravi::website;

namespace {

using zoravi::test::compactJson;

// The version is a QJsonValue rather than an int so that callers can send 2 or the text "1" as
// well as the accepted number 1.
QJsonObject shared(const QJsonArray& fields, const QJsonArray& results, const QJsonValue& version = 1)
{
    return { { "search_id", "s" }, { "_material_fields_version", version }, { "_material_fields", fields },
             { "results", results } };
}

// Fields0 and Fields1 differ in match_mode, so an expanded row shows by that value which shared
// entry it was given. Fields0 also nests an object, which has to survive the expansion whole.
const QJsonObject Fields0 { { "match_mode", "pattern" },
                            { "search_settings", QJsonObject { { "display_batch_size", 36 } } } };
const QJsonObject Fields1 { { "match_mode", "original" } };

// Waits for the snapshot of body, prepared on the pool; the GUI thread keeps spinning meanwhile.
SearchSnapshot prepared(const QByteArray& body, const QList<Source>& previous = {})
{
    // The context and the variables below live on this stack frame, and the callback writes to
    // them by reference. The function therefore leaves only after the callback has run, or ends
    // the process through qFatal.
    QObject context;
    std::optional<SearchSnapshot> result;
    Qt::HANDLE thread = nullptr;
    prepareSearchSnapshot(body, previous, &context, [&](SearchSnapshot snapshot) {
        thread = QThread::currentThreadId();
        result = std::move(snapshot);
    });
    // qWaitFor runs the event loop, which the delivery to context depends on; a blocking wait here
    // would hold up the very call it waits for. The optional separates "not delivered yet" from a
    // delivered snapshot whose ok is false.
    if (!QTest::qWaitFor([&] { return result.has_value(); }, zoravi::test::HangGuardMs))
        qFatal("no snapshot");
    // The id was taken inside the callback and is compared here on the calling thread, so a
    // callback run directly on the worker ends the test program.
    if (thread != QThread::currentThreadId())
        qFatal("snapshot delivered on another thread");
    return *result;
}

}  // namespace

class TestSearchSnapshot : public QObject {
    Q_OBJECT

private slots:
    // The emptyReply column splits the failures in two. A body that is not a JSON object leaves
    // nothing to hand on, while an object that breaks the shared field rules keeps its reply,
    // although ok is false in both cases.
    void unusableBodies_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("emptyReply");
        QTest::newRow("array") << QByteArray("[1,2]") << true;
        QTest::newRow("not json") << QByteArray("<html>") << true;
        QTest::newRow("empty") << QByteArray() << true;
        QTest::newRow("version 2") << compactJson(shared({}, {}, 2)) << false;
        QTest::newRow("version text") << compactJson(shared({}, {}, "1")) << false;
        // Version 1 is announced but _material_fields is absent, so looking it up gives an
        // undefined value, which is not an array either.
        QTest::newRow("fields not array") << compactJson({ { "_material_fields_version", 1 }, { "results", QJsonArray() } }) << false;
        QTest::newRow("results not array")
            << compactJson({ { "_material_fields_version", 1 }, { "_material_fields", QJsonArray() }, { "results", 5 } }) << false;
        // The keys ref and match_type belong to a single row. A shared entry carrying one of them
        // would hand the same value to each row pointing at it, so the whole reply is refused.
        QTest::newRow("shared ref key") << compactJson(shared({ QJsonObject { { "ref", "x" } } }, {})) << false;
        QTest::newRow("shared match_type") << compactJson(shared({ QJsonObject { { "match_type", "match" } } }, {})) << false;
        QTest::newRow("shared not object") << compactJson(shared({ 3 }, {})) << false;
        QTest::newRow("row not object") << compactJson(shared({ Fields0 }, { 1 })) << false;
        // Both 0 and 1 are valid indexes here, so rounding or cutting off 1.5 would land on a real
        // entry. The refusal shows that the number must be whole.
        QTest::newRow("index 1.5") << compactJson(shared({ Fields0, Fields1 }, { QJsonObject { { "_material_fields", 1.5 } } })) << false;
        QTest::newRow("index text") << compactJson(shared({ Fields0, Fields1 }, { QJsonObject { { "_material_fields", "1" } } })) << false;
        QTest::newRow("index -1") << compactJson(shared({ Fields0, Fields1 }, { QJsonObject { { "_material_fields", -1 } } })) << false;
        // QJsonValue::toInt() gives 0 for null, and 0 is a valid index into this one-entry list.
        // The type has to be checked before the conversion, and the same goes for the bool row
        // further down.
        QTest::newRow("index null") << compactJson(shared({ Fields0 }, { QJsonObject { { "_material_fields", QJsonValue() } } })) << false;
        // With two entries the valid indexes are 0 and 1, so 2 is the first one past the end.
        QTest::newRow("index = count") << compactJson(shared({ Fields0, Fields1 }, { QJsonObject { { "_material_fields", 2 } } })) << false;
        QTest::newRow("index bool") << compactJson(shared({ Fields0 }, { QJsonObject { { "_material_fields", true } } })) << false;
    }

    void unusableBodies()
    {
        QFETCH(QByteArray, body);
        QFETCH(bool, emptyReply);
        // A previous list is handed in as well, and the sources must still come back empty: a
        // failed reply is not grouped at all.
        const SearchSnapshot snapshot = prepared(body, groupSources({}, {}));
        QVERIFY(!snapshot.ok);
        QVERIFY(snapshot.sources.isEmpty());
        QCOMPARE(snapshot.reply.isEmpty(), emptyReply);
    }

    void sharedFieldsAreExpandedIntoTheRows()
    {
        // Row 0 takes entry 0. Row 1 writes its index as 1.0, which equals a whole number and is
        // accepted. Row 2 has a match_mode of its own that competes with entry 1, and row 3 has no
        // index and stays as it is.
        const QJsonArray rows = {
            QJsonObject { { "_material_fields", 0 }, { "match_type", "match" }, { "library_name", "站酷" } },
            QJsonObject { { "_material_fields", 1.0 }, { "match_type", "match" }, { "library_name", "站酷" } },
            QJsonObject { { "_material_fields", 1 }, { "match_mode", "pattern" }, { "match_type", "similar" },
                          { "library_name", "站酷" } },
            QJsonObject { { "match_type", "similar" }, { "library_name", "Etsy" } },
        };
        QJsonObject body = shared({ Fields0, Fields1 }, rows);
        // An unrelated top-level key shows that the expansion takes out the two shared field keys
        // and leaves the rest of the reply in place.
        body.insert("revision", "r");
        const SearchSnapshot snapshot = prepared(compactJson(body));
        QVERIFY(snapshot.ok);
        QVERIFY(!snapshot.reply.contains("_material_fields_version"));
        QVERIFY(!snapshot.reply.contains("_material_fields"));
        QCOMPARE(snapshot.reply.value("revision").toString(), QStringLiteral("r"));
        const QJsonArray results = snapshot.reply.value("results").toArray();
        QCOMPARE(results.size(), 4);
        // The index key is gone and the fields of entry 0 stand in its place beside the row's own
        // keys. QJsonObject compares by key and value, so the order of insertion does not matter.
        QCOMPARE(results[0].toObject(), (QJsonObject { { "match_mode", "pattern" },
                                                       { "search_settings", Fields0.value("search_settings") },
                                                       { "match_type", "match" }, { "library_name", "站酷" } }));
        QCOMPARE(results[1].toObject().value("match_mode").toString(), QStringLiteral("original"));
        QCOMPARE(results[2].toObject().value("match_mode").toString(), QStringLiteral("pattern"));  // own value wins
        QCOMPARE(results[3].toObject(), rows[3].toObject());
        // Row 1 is an "original" match: no kind. Row 0 matches, row 2 is similar.
        QCOMPARE(snapshot.sources[3], (Source { "website:站酷", "站酷", 3, 1, 1 }));
        // The numbers are the rows in the group, then its matches, then its similar ones. Etsy has
        // one similar row, hence 1, 0, 1, and it stands behind the known websites.
        QCOMPARE(snapshot.sources.last(), (Source { "website:Etsy", "Etsy", 1, 0, 1 }));
    }

    void repliesWithoutSharedFieldsAreTakenAsTheyAre()
    {
        // The previous list has one Etsy row. The next reply has no usable rows, so Etsy must keep
        // its place in the list with its counts back at 0.
        const QList<Source> previous = groupSources({ QJsonObject { { "library_name", "Etsy" } } }, {});
        // Without a version key the shared field rules are not applied, so even a results value
        // that is text passes and is handed on unchanged.
        const SearchSnapshot snapshot = prepared(compactJson({ { "status", "running" }, { "results", "nope" } }), previous);
        QVERIFY(snapshot.ok);
        QCOMPARE(snapshot.reply.value("results").toString(), QStringLiteral("nope"));
        // Known websites are listed even with no rows, and Etsy carried over from the previous
        // list makes one more.
        QCOMPARE(snapshot.sources.size(), knownWebsites().size() + 1);
        QCOMPARE(snapshot.sources.last(), (Source { "website:Etsy", "Etsy", 0, 0, 0 }));
    }

    void rowLimitAppliesOnlyToSharedReplies()
    {
        // Referenced rows point at entry 0, the one entry the shared replies below supply, so
        // their indexes are valid and the row count alone decides.
        const auto rows = [](qsizetype count, bool referenced) {
            QJsonArray array;
            const QJsonObject row = referenced ? QJsonObject { { "_material_fields", 0 } } : QJsonObject { { "a", 1 } };
            for (qsizetype i = 0; i < count; ++i)
                array.append(row);
            return array;
        };
        // parseSearchReply is called directly, without the pool or a context. Exactly the maximum
        // number of rows passes, and one more is refused on the next line.
        QVERIFY(parseSearchReply(compactJson(shared({ Fields0 }, rows(MaxSharedMaterialEntries, true)))).ok);
        QVERIFY(!parseSearchReply(compactJson(shared({ Fields0 }, rows(MaxSharedMaterialEntries + 1, true)))).ok);
        QJsonArray manyFields;
        // The <= is intended: counting from 0 up to and including the maximum gives one entry too
        // many. The results are empty, so the refusal can come from the shared entries alone.
        for (qsizetype i = 0; i <= MaxSharedMaterialEntries; ++i)
            manyFields.append(Fields1);
        QVERIFY(!parseSearchReply(compactJson(shared(manyFields, {}))).ok);
        // This body has neither a version nor shared fields, so its 200000 rows are parsed without
        // the count being checked.
        QVERIFY(parseSearchReply(compactJson({ { "results", rows(200000, false) } })).ok);
    }

    void nothingIsDeliveredOnceTheContextIsGone()
    {
        // A big reply keeps the one snapshot thread busy while later jobs wait in its queue.
        QJsonArray rows;
        // The rows spread over 50 names through i % 50, so grouping has work to do besides the
        // parsing.
        for (int i = 0; i < 60000; ++i)
            rows.append(QJsonObject { { "library_name", QStringLiteral("site %1").arg(i % 50) }, { "match_type", "match" } });
        const QByteArray big = compactJson({ { "results", rows } });

        // The keeper outlives all the jobs started here, so callbacks bound to it must arrive, in
        // contrast to those bound to the contexts in the loop.
        auto keeper = std::make_unique<QObject>();
        bool keptDelivered = false;
        prepareSearchSnapshot(big, {}, keeper.get(), [&](SearchSnapshot) { keptDelivered = true; });
        int dropped = 0;
        for (int i = 0; i < 5; ++i) {
            // Each context dies at the end of its pass. No event loop runs inside this loop, so
            // even a job that had already finished could not call back before its context is gone.
            auto context = std::make_unique<QObject>();
            prepareSearchSnapshot(big, {}, context.get(), [&](SearchSnapshot) { ++dropped; });
        }
        bool lastDelivered = false;
        // This small job is queued last and serves as a marker: with one thread working in order,
        // its delivery means that the big jobs before it have been dealt with.
        prepareSearchSnapshot(compactJson({ { "results", QJsonArray() } }), {}, keeper.get(),
                              [&](SearchSnapshot) { lastDelivered = true; });
        QTRY_VERIFY_WITH_TIMEOUT(lastDelivered, zoravi::test::HangGuardMs);
        QVERIFY(keptDelivered);
        // The extra time lets a delivery that was wrongly posted to a dead context show up before
        // the count is checked.
        QTest::qWait(50);
        QCOMPARE(dropped, 0);

        // A null context schedules nothing.
        bool called = false;
        prepareSearchSnapshot(big, {}, nullptr, [&](SearchSnapshot) { called = true; });
        QTest::qWait(50);
        QVERIFY(!called);
    }

    void pollDelays_data()
    {
        QTest::addColumn<QString>("previous");
        QTest::addColumn<QString>("current");
        QTest::addColumn<int>("delay");
        // A usable revision is 64 lower-case hex digits. The rows break this by being empty, by
        // using upper case, or by being one digit short.
        const QString a(64, QLatin1Char('a'));
        const QString b(64, QLatin1Char('b'));
        QTest::newRow("empty") << a << QString() << 1200;
        QTest::newRow("upper-case") << a << QString(64, QLatin1Char('A')) << 1200;
        QTest::newRow("63 digits") << QString() << QString(63, QLatin1Char('a')) << 1200;
        // Two usable and equal revisions mean nothing has changed yet, which gives a short pause
        // of 100. A changed or a first revision is followed up at once with 0.
        QTest::newRow("same") << a << a << 100;
        QTest::newRow("changed") << a << b << 0;
        QTest::newRow("first") << QString() << b << 0;
    }

    void pollDelays()
    {
        QFETCH(QString, previous);
        QFETCH(QString, current);
        QFETCH(int, delay);
        QCOMPARE(nextPollDelay(previous, current), delay);
        // The custom values stand for changed, unchanged and unusable in that order. The expected
        // default picks its counterpart, 0 to 1, 100 to 7 and 1200 to 30, which shows that the
        // argument is used instead of the defaults.
        const PollDelays shortDelays { 1, 7, 30 };
        QCOMPARE(nextPollDelay(previous, current, shortDelays), delay == 1200 ? 30 : delay == 100 ? 7 : 1);
    }
};

ZORAVI_TEST_MAIN(TestSearchSnapshot)
#include "tst_search_snapshot.moc"
