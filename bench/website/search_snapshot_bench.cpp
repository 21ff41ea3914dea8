// Snapshot of a 5,000-result poll reply with shared material fields: parse, expand and group, as the snapshot
// thread does for every poll, beside a plain QJsonDocument parse of the same bytes in the same run.
#include "bench_harness.h"

#include "website/search_snapshot.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>

using namespace zoravi;

namespace {

// Builds one poll reply of the given number of rows as compact JSON. The per-search settings stand
// once in a top-level array, and each row carries only a number in _material_fields, so the parser
// under test has sharing to undo.
QByteArray reply(int rows)
{
    const QStringList sites = website::knownWebsites() + QStringList { "Etsy", "昵图", "popntc", "Dreamstime", "" };
    // Two entries, matching the i % 2 that the rows carry; a third entry would go unused unless
    // that modulus grows with it.
    const QJsonArray fields {
        QJsonObject { { "search_mode", "ultra" }, { "match_mode", "pattern" },
                      { "search_settings", QJsonObject { { "display_batch_size", 54 } } } },
        QJsonObject { { "search_mode", "ultra" }, { "match_mode", "original" } },
    };
    QJsonArray results;
    for (int i = 0; i < rows; ++i) {
        // The row number in hex, padded to 64 digits, so refs are distinct and of equal length:
        // row 255 gives 62 zeros and then ff.
        const QString ref = QString::number(i, 16).rightJustified(64, QLatin1Char('0'));
        QJsonObject row { { "_material_fields", i % 2 },
                          { "ref", ref },
                          { "name", QStringLiteral("花型-%1.jpg").arg(i) },
                          { "library_name", sites[i % sites.size()] },
                          { "match_type", i % 3 == 0 ? "match" : i % 3 == 1 ? "similar" : "" },
                          { "thumbnail_delivery", "qiniu" },
                          { "thumbnail_max_side", 512 },
                          { "thumbnail_url", QStringLiteral("https://thumbs.zoravi-cdn.com/material/v1/%1/small-512/%2/%3.webp")
                                                 .arg(QString(32, QLatin1Char('c')), ref.left(2), ref) },
                          { "thumbnail_catalog_id", QString(32, QLatin1Char('c')) },
                          { "source_url", QStringLiteral("https://example.com/item/%1").arg(i) },
                          { "can_download", i % 4 != 0 } };
        // Only every seventh row has a library_id, drawn from five: rows 0, 7, 14, 21 and 28 get
        // lib-0, lib-2, lib-4, lib-1 and lib-3, and row 35 starts over. Grouping thus meets rows
        // with and without the member.
        if (i % 7 == 0)
            row.insert("library_id", QStringLiteral("lib-%1").arg(i % 5));
        results.append(row);
    }
    const QJsonObject object { { "search_id", QString(32, QLatin1Char('a')) }, { "search_mode", "ultra" },
                               { "status", "running" }, { "revision", QString(64, QLatin1Char('b')) },
                               { "_material_fields_version", 1 }, { "_material_fields", fields },
                               { "results", results } };
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

}  // namespace

int main(int argc, char** argv)
{
    const int runs = bench::runsFromArguments(argc, argv, 20);
    const int rows = bench::intFromArguments(argc, argv, "--rows", 5000);
    const QByteArray body = reply(rows);
    std::printf("reply: %d rows, %lld bytes\n", rows, static_cast<long long>(body.size()));

    // Grouping takes the earlier sources as its second argument. The same empty-input result goes
    // into each run, so no run depends on the one before.
    const QList<website::Source> previous = website::groupSources({}, {});
    // Every timed lambda adds to this sum and the exit status reads it, so the compiler cannot
    // drop the measured work.
    qsizetype sink = 0;
    const bench::Timing ours = bench::timeRuns(runs, [&] {
        const website::SearchSnapshot snapshot = website::parseSearchReply(body);
        const QList<website::Source> sources =
            website::groupSources(snapshot.reply.value(QStringLiteral("results")).toArray(), previous);
        sink += sources.size() + (snapshot.ok ? 1 : 0);
    });
    // The yardstick parses the same bytes without expanding or grouping; reading the size of the
    // top-level object adds 7 to the sum per run.
    const bench::Timing plain = bench::timeRuns(runs, [&] {
        const QJsonDocument document = QJsonDocument::fromJson(body);
        sink += document.object().size();
    });
    // Parsed once outside the clock, so that the group-only timing below holds no parsing.
    const website::SearchSnapshot parsed = website::parseSearchReply(body);
    const bench::Timing parseOnly = bench::timeRuns(runs, [&] { sink += website::parseSearchReply(body).ok ? 1 : 0; });
    const bench::Timing groupOnly = bench::timeRuns(runs, [&] {
        sink += website::groupSources(parsed.reply.value(QStringLiteral("results")).toArray(), previous).size();
    });
    bench::report(QStringLiteral("  of which parse and expand"), parseOnly);
    bench::report(QStringLiteral("  of which group"), groupOnly);
    bench::report(QStringLiteral("snapshot parse+group %1 rows").arg(rows), ours, plain,
                  QStringLiteral("QJsonDocument::fromJson"));
    return sink > 0 ? 0 : 1;
}
