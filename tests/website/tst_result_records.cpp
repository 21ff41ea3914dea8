// Row helpers and website grouping: ids, the CDN thumbnail address against a replaceable host, website names
// with aliases and NFC, source keys, match kinds, the fixed website lists, grouping with placeholders, carried
// groups and hidden websites, and the display batch size.
#include "support/test_main.h"
#include "website/endpoints.h"
#include "website/result_records.h"

#include <QJsonArray>
#include <QTest>

using namespace zoravi::website;

namespace {

// Thirty-two lower-case hex digits, the shape isHexId accepts for length 32. thumbnailRow writes
// it into each row, and cdnUrl puts it in the path unless told otherwise, so the two agree by
// default.
const QString Catalog = QStringLiteral("00112233445566778899aabbccddeeff");
// 2 + 62 = 64 hex digits. It starts with "ab" because the shard in the path has to repeat the
// first two digits of the content id, and cdnUrl's default shard is "ab".
const QString Content = QStringLiteral("ab") + QString(62, QLatin1Char('c'));
// The dots matter here: the "other host" row swaps one for an X to show that they are matched
// literally.
const QString TestHost = QStringLiteral("cdn.test.invalid");

// Builds an address that qualifies when only the host is given. A test overrides one part at a
// time, so a refusal can be put down to that part. The multi-argument arg() fills all four places
// in one pass, so a value containing a percent sign and a digit would not be substituted again.
QString cdnUrl(const QString& host, const QString& catalog = Catalog, const QString& shard = QStringLiteral("ab"),
               const QString& content = Content)
{
    return QStringLiteral("https://%1/material/v1/%2/small-512/%3/%4.webp").arg(host, catalog, shard, content);
}

// The catalog id in the row is fixed and is not taken from the url. An address built with another
// catalog therefore disagrees with its own row, which the "catalog differs" case relies on.
QJsonObject thumbnailRow(const QString& url)
{
    return { { "thumbnail_delivery", "qiniu" }, { "thumbnail_max_side", 512.0 }, { "thumbnail_url", url },
             { "thumbnail_catalog_id", Catalog } };
}

// Takes a QJsonValue rather than a QString so that a name which isn't text, such as the number 5,
// can be passed too.
QJsonObject named(const QJsonValue& libraryName)
{
    return { { "library_name", libraryName } };
}

// match_type is written even when kind is empty, which stands for a plain row. library_id is left
// out when empty, so the row is then grouped by its website name.
QJsonObject recordRow(const QString& website, const QString& kind = {}, const QString& libraryId = {})
{
    QJsonObject object { { "library_name", website }, { "match_type", kind } };
    if (!libraryId.isEmpty())
        object.insert("library_id", libraryId);
    return object;
}

// The three numbers are all rows, match rows and similar rows, in that order. Plain rows count
// only in the first, so { 2, 0, 1 } means one similar and one plain row.
Source placeholder(const QString& name)
{
    return { QStringLiteral("website:") + name, name, 0, 0, 0 };
}

}  // namespace

// QtTest runs a slot once for each row filled in by the slot of the same name ending in _data, so
// a new case usually needs only a new row there.
class TestResultRecords : public QObject {
    Q_OBJECT

private slots:
    // The length is an argument of its own, so the same text could be an id for one length and not
    // for another. Only lower-case digits pass.
    void hexIds_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("length");
        QTest::addColumn<bool>("id");
        QTest::newRow("32 lower") << QString(32, QLatin1Char('a')) << 32 << true;
        QTest::newRow("32 upper") << QString(32, QLatin1Char('A')) << 32 << false;
        QTest::newRow("31 of 32") << QString(31, QLatin1Char('a')) << 32 << false;
        QTest::newRow("64 digits") << QString(64, QLatin1Char('9')) << 64 << true;
        // The length is right, 31 + 1 = 32, so only the last letter can be the reason for the
        // refusal.
        QTest::newRow("g") << QString(31, QLatin1Char('a')) + QLatin1Char('g') << 32 << false;
        // The text does have the requested length of 0, yet an empty text is never an id.
        QTest::newRow("empty") << QString() << 0 << false;
        // U+FF11 is a digit to Unicode, so a test with QChar::isDigit would let it through. Only
        // the ASCII digits count.
        QTest::newRow("full-width digit") << QString(31, QLatin1Char('a')) + QChar(0xFF11) << 32 << false;
    }

    void hexIds()
    {
        QFETCH(QString, text);
        QFETCH(int, length);
        QFETCH(bool, id);
        QCOMPARE(isHexId(text, length), id);
    }

    // Every refused row departs from the good one in a single point, so each condition of the
    // pattern is covered on its own.
    void thumbnailUrlNeedsEveryPart_data()
    {
        QTest::addColumn<QJsonObject>("row");
        QTest::addColumn<bool>("qualifies");
        const QJsonObject good = thumbnailRow(cdnUrl(TestHost));
        QTest::newRow("good") << good << true;
        QJsonObject r = good;
        // The side must be a JSON number; the text "512" is not converted.
        r.insert("thumbnail_max_side", "512");
        QTest::newRow("side as text") << r << false;
        r = good;
        r.insert("thumbnail_max_side", 256);
        QTest::newRow("side 256") << r << false;
        r = good;
        r.insert("thumbnail_delivery", "QINIU");
        QTest::newRow("other delivery") << r << false;
        QTest::newRow("http") << thumbnailRow(cdnUrl(TestHost).replace("https://", "http://")) << false;
        QTest::newRow("shard not the content's start") << thumbnailRow(cdnUrl(TestHost, Catalog, "ac")) << false;
        // toUpper would also change the first two digits, which would then no longer equal the
        // shard. Putting "ab" back leaves the 62 upper-case C as the only difference.
        QTest::newRow("upper-case content")
            << thumbnailRow(cdnUrl(TestHost, Catalog, "ab", Content.toUpper().replace(0, 2, "ab"))) << false;
        // Thirty-two ones are a well-formed catalog id, so the address is fine by itself. It is
        // refused because the row's thumbnail_catalog_id names another catalog.
        r = thumbnailRow(cdnUrl(TestHost, QString(32, QLatin1Char('1'))));
        QTest::newRow("catalog differs") << r << false;
        // An unescaped dot in a regular expression would match the X in this host.
        QTest::newRow("other host") << thumbnailRow(cdnUrl("cdnXtest.invalid")) << false;
        QTest::newRow("host suffix") << thumbnailRow(cdnUrl("evil." + TestHost)) << false;
        // The address must end with ".webp"; anything after it disqualifies the whole address.
        QTest::newRow("trailing query") << thumbnailRow(cdnUrl(TestHost) + "?x=1") << false;
    }

    void thumbnailUrlNeedsEveryPart()
    {
        QFETCH(QJsonObject, row);
        QFETCH(bool, qualifies);
        const ThumbnailUrlPattern pattern(TestHost);
        // A refusal is an empty QUrl, not an error, so callers can tell it with isEmpty().
        QCOMPARE(pattern.thumbnailUrl(row), qualifies ? QUrl(row.value("thumbnail_url").toString()) : QUrl());
    }

    // The free function thumbnailUrl takes no host and works with the built-in endpoints. The test
    // host, which qualified above with its own pattern, is therefore refused here.
    void builtInPatternUsesTheBuiltInHost()
    {
        const QJsonObject row = thumbnailRow(cdnUrl(Endpoints::builtIn().thumbnailHost));
        QCOMPARE(thumbnailUrl(row).host(), Endpoints::builtIn().thumbnailHost);
        QVERIFY(thumbnailUrl(thumbnailRow(cdnUrl(TestHost))).isEmpty());
    }

    // The name is trimmed, normalized and mapped to the list's spelling before the key is made
    // from it, so different spellings of one website end in one group.
    void websiteNamesAndKeys_data()
    {
        QTest::addColumn<QJsonObject>("row");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("key");
        QTest::newRow("alias with blanks") << named("  昵图 ") << "昵图网" << "website:昵图网";
        QTest::newRow("other alias") << named("呢图网") << "昵图网" << "website:昵图网";
        QTest::newRow("list spelling") << named("pinterest") << "Pinterest" << "website:Pinterest";
        // Not just a difference in case: the letters n and t change places, so this needs an
        // alias.
        QTest::newRow("popntc") << named("POPNTC") << "POPtnc" << "website:POPtnc";
        QTest::newRow("empty") << named("") << "未分类图库" << "unknown:";
        // A number is treated like a missing name and is not turned into the text "5".
        QTest::newRow("not text") << named(5) << "未分类图库" << "unknown:";
        QTest::newRow("missing") << QJsonObject() << "未分类图库" << "unknown:";
        // Names outside the list are kept in their own spelling, with only the outer blanks
        // removed.
        QTest::newRow("outside the list") << named(" Etsy ") << "Etsy" << "website:Etsy";
        // "花瓣网" decomposed is not a thing, but a Latin name is: e + combining acute becomes é.
        QTest::newRow("nfc") << named(QStringLiteral("Cafe\u0301")) << QStringLiteral("Caf\u00e9")
                             << QStringLiteral("website:Caf\u00e9");
        // library_id outranks website_key and the name, so two libraries of one website get
        // separate keys while both show the website's name.
        QJsonObject library = named("花瓣网");
        library.insert("library_id", "lib-7");
        library.insert("website_key", "website:ignored");
        QTest::newRow("library id first") << library << "花瓣网" << "library:lib-7";
        // An empty library_id counts as absent. The website_key is next in turn and is used as it
        // stands, although the name alone would give "website:站酷".
        QJsonObject source { { "library_id", "" }, { "website_key", "source:upload" }, { "library_name", "站酷" } };
        QTest::newRow("source key") << source << "站酷" << "source:upload";
        // A website_key without a known prefix is passed over, and the key is made from the name.
        QJsonObject plainKey { { "website_key", "zcool" }, { "library_name", "站酷" } };
        QTest::newRow("key without prefix") << plainKey << "站酷" << "website:站酷";
        // Prefixes are compared with their case. With no name to fall back on, the row ends in the
        // unknown group.
        QJsonObject upperKey { { "website_key", "Website:x" } };
        QTest::newRow("prefix case") << upperKey << "未分类图库" << "unknown:";
    }

    void websiteNamesAndKeys()
    {
        QFETCH(QJsonObject, row);
        QFETCH(QString, name);
        QFETCH(QString, key);
        QCOMPARE(websiteName(row), name);
        QCOMPARE(sourceKey(row), key);
    }

    // The kind is "match" or "similar" exactly as spelled, or empty. A match_mode of "original"
    // empties it whatever match_type says.
    void matchKinds_data()
    {
        QTest::addColumn<QJsonObject>("row");
        QTest::addColumn<QString>("kind");
        QTest::newRow("match") << QJsonObject { { "match_type", "match" } } << "match";
        QTest::newRow("similar") << QJsonObject { { "match_type", "similar" } } << "similar";
        QTest::newRow("capital") << QJsonObject { { "match_type", "Match" } } << "";
        QTest::newRow("other") << QJsonObject { { "match_type", "exact" } } << "";
        QTest::newRow("original mode")
            << QJsonObject { { "match_type", "match" }, { "match_mode", "original" } } << "";
        QTest::newRow("original in settings")
            << QJsonObject { { "match_type", "match" },
                             { "search_settings", QJsonObject { { "match_mode", "original" } } } } << "";
        // The row's own match_mode is read first; "original" in search_settings has no effect once
        // the row has a mode in text form.
        QTest::newRow("own mode wins over settings")
            << QJsonObject { { "match_type", "similar" }, { "match_mode", "pattern" },
                             { "search_settings", QJsonObject { { "match_mode", "original" } } } } << "similar";
        // The number 1 is no usable mode, so search_settings is consulted after all and its
        // "original" clears the kind.
        QTest::newRow("mode not text falls back")
            << QJsonObject { { "match_type", "match" }, { "match_mode", 1 },
                             { "search_settings", QJsonObject { { "match_mode", "original" } } } } << "";
    }

    void matchKinds()
    {
        QFETCH(QJsonObject, row);
        QFETCH(QString, kind);
        QCOMPARE(matchType(row), kind);
    }

    void fixedWebsiteLists()
    {
        // groupSources puts its groups in the order of this list, and the grouping tests below use
        // fixed positions in it, so adding or moving a website changes their expectations too.
        QCOMPARE(knownWebsites().size(), 37);
        QCOMPARE(knownWebsites().first(), QStringLiteral("昵图网"));
        QCOMPARE(knownWebsites().last(), QStringLiteral("集集王国"));
        // Outer blanks and letter case make no difference to the lookup.
        QVERIFY(isHiddenWebsite(QStringLiteral(" dreamstime ")));
        // Being hidden and having no original site to open are separate rules: 热点网 is listed in
        // the results, but canOpenOriginalSite refuses it below.
        QVERIFY(!isHiddenWebsite(QStringLiteral("热点网")));
        QVERIFY(!showsSourceButton(QStringLiteral("菜鸟图库")));
        QVERIFY(showsSourceButton(QStringLiteral("站酷")));
        QVERIFY(!canOpenOriginalSite(named("patternbank")));
        QVERIFY(!canOpenOriginalSite(named(" 热点网")));
        QVERIFY(canOpenOriginalSite(named("站酷")));
    }

    void groupingWithoutRowsGivesTheKnownWebsites()
    {
        const QList<Source> sources = groupSources({}, {});
        QCOMPARE(sources.size(), knownWebsites().size());
        for (qsizetype i = 0; i < sources.size(); ++i)
            QCOMPARE(sources[i], placeholder(knownWebsites()[i]));
    }

    // Nine rows, of which the Dreamstime one is dropped. The size is the known list plus one extra
    // group for the library of 花瓣网 and three groups from outside the list: 37 + 4 = 41.
    void groupingCountsOrdersAndHides()
    {
        const QJsonArray rows = {
            recordRow("Etsy", "match"),       recordRow("站酷", "similar"), recordRow("昵图", "match"), recordRow("Dreamstime", "match"),
            recordRow("花瓣网", "", "lib-2"), recordRow("花瓣网", "match"), recordRow("站酷"),           recordRow("", "similar"),
            recordRow("Abc"),
        };
        const QList<Source> sources = groupSources(rows, {});
        const qsizetype known = knownWebsites().size();
        // Two groups at 花瓣网's place, then unknown, Abc and Etsy after the list; no Dreamstime anywhere.
        QCOMPARE(sources.size(), known + 4);
        // The row said 昵图; the alias brings it to the group of 昵图网, the first in the list.
        QCOMPARE(sources[0], (Source { "website:昵图网", "昵图网", 1, 1, 0 }));
        QCOMPARE(sources[3], (Source { "website:站酷", "站酷", 2, 0, 1 }));
        // The library of 花瓣网 stands at 花瓣网's place, before the website group (keys sorted), no placeholder.
        const qsizetype huaban = knownWebsites().indexOf("花瓣网");
        QCOMPARE(sources[huaban], (Source { "library:lib-2", "花瓣网", 1, 0, 0 }));
        QCOMPARE(sources[huaban + 1], (Source { "website:花瓣网", "花瓣网", 1, 1, 0 }));
        // The extra library group shifts every later website by one, so the list's entry huaban +
        // 1 is found at huaban + 2.
        QCOMPARE(sources[huaban + 2], placeholder(knownWebsites()[huaban + 1]));
        // The list and the extra library fill the positions 0 to known, so the groups from outside
        // begin at known + 1.
        QCOMPARE(sources[known + 1], (Source { "unknown:", "未分类图库", 1, 0, 1 }));
        QCOMPARE(sources[known + 2], (Source { "website:Abc", "Abc", 1, 0, 0 }));
        QCOMPARE(sources[known + 3], (Source { "website:Etsy", "Etsy", 1, 1, 0 }));
        for (const Source& source : sources)
            QVERIFY(!isHiddenWebsite(source.name));
    }

    void groupsAreCarriedThroughTheSearch()
    {
        // Groups of an earlier poll are passed to the next one so that a website, once seen,
        // doesn't vanish from the choice while the search goes on.
        const QList<Source> first = groupSources({ recordRow("Etsy", "match"), recordRow("站酷") }, {});
        QList<Source> previous = first;
        previous.append(Source { "website:米绘", "米绘", 3, 0, 0 });  // hidden: dropped
        const QList<Source> second = groupSources({ recordRow("站酷", "match") }, previous);
        QCOMPARE(second.size(), knownWebsites().size() + 1);
        // Counts are made afresh from the current rows: 站酷 has 1 row, not 1 + 1 with the one from
        // the first call.
        QCOMPARE(second[3], (Source { "website:站酷", "站酷", 1, 1, 0 }));
        // Etsy has no row any more and isn't in the fixed list. It is here only because it was
        // carried, with its counts set back to zero.
        QCOMPARE(second.last(), (Source { "website:Etsy", "Etsy", 0, 0, 0 }));
        // Known placeholders are not doubled by carrying them.
        QCOMPARE(groupSources({}, second), groupSources({}, groupSources({}, second)));
        QCOMPARE(groupSources({}, second).size(), knownWebsites().size() + 1);
    }

    void displayBatchSizes_data()
    {
        QTest::addColumn<QJsonObject>("reply");
        QTest::addColumn<int>("size");
        // Takes any JSON value, so the table can offer zero, a fraction and text as well as valid
        // sizes.
        const auto settings = [](const QJsonValue& size) {
            return QJsonObject { { "display_batch_size", size } };
        };
        QTest::newRow("none") << QJsonObject() << 54;
        // Both places hold a valid size, and the 108 of the node is taken instead of the 36 of the
        // reply.
        QTest::newRow("reply and node")
            << QJsonObject { { "search_settings", settings(36) },
                             { "nodes", QJsonArray { QJsonObject { { "search_settings", settings(108) } } } } }
            << 108;
        // Zero, a fraction, a number that is too large and a number given as text are all skipped.
        // Nothing usable is left, so the default of 54 applies.
        QTest::newRow("ignored values")
            << QJsonObject { { "search_settings", settings(0) },
                             { "nodes", QJsonArray { QJsonObject { { "search_settings", settings(2.5) } },
                                                     QJsonObject { { "search_settings", settings(200000) } },
                                                     QJsonObject { { "search_settings", settings("72") } } } } }
            << 54;
        // The bound itself is still valid, while the 200000 in the row above is not.
        QTest::newRow("upper bound") << QJsonObject { { "search_settings", settings(128000) } } << 128000;
    }

    void displayBatchSizes()
    {
        QFETCH(QJsonObject, reply);
        QFETCH(int, size);
        QCOMPARE(displayBatchSize(reply), size);
    }
};

ZORAVI_TEST_GUILESS_MAIN(TestResultRecords)
#include "tst_result_records.moc"
