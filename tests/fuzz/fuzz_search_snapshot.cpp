// Search poll replies: parsing, shared material field expansion and grouping by website, as the snapshot thread
// runs them on every poll body the gateway delivers.
#include "fuzz_driver.h"

#include "account/website_service.h"
#include "website/result_records.h"
#include "website/search_snapshot.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdlib>

using namespace zoravi;

ZORAVI_FUZZ_SEEDS(search_snapshot)
{
    const QJsonObject settings { { "display_batch_size", 36 }, { "match_mode", "pattern" } };
    // Rows refer to this table by position: a row with "_material_fields" 0 takes the first
    // object, one with 1 the second. The third row below has no such number and so covers a row
    // without shared fields.
    const QJsonArray fields { QJsonObject { { "search_mode", "ultra" }, { "search_settings", settings } },
                              QJsonObject { { "match_mode", "original" } } };
    const QJsonArray rows {
        QJsonObject { { "_material_fields", 0 }, { "ref", QString(64, QLatin1Char('a')) }, { "match_type", "match" },
                      { "library_name", " 昵图 " } },
        QJsonObject { { "_material_fields", 1 }, { "library_id", "lib" }, { "library_name", "花瓣网" } },
        QJsonObject { { "website_key", "source:x" }, { "match_type", "similar" }, { "library_name", "Dreamstime" } },
    };
    const QJsonObject shared { { "search_id", QString(32, QLatin1Char('0')) }, { "status", "running" },
                               { "revision", QString(64, QLatin1Char('1')) }, { "_material_fields_version", 1 },
                               { "_material_fields", fields }, { "results", rows } };
    // This reply has no shared table, so it covers parsing without expansion; its settings sit
    // under "nodes" instead.
    const QJsonObject plain { { "status", "completed" }, { "search_kind", "tags" },
                              { "results", QJsonArray { QJsonObject { { "library_name", "POPNTC" } } } },
                              { "nodes", QJsonArray { QJsonObject { { "search_settings", settings } } } } };
    return { QJsonDocument(shared).toJson(QJsonDocument::Compact), QJsonDocument(plain).toJson(QJsonDocument::Compact),
             QByteArray(R"({"_material_fields_version":1,"_material_fields":[{}],"results":[{"_material_fields":0.0}]})") };
}

ZORAVI_FUZZ_TARGET(search_snapshot)(const std::uint8_t* data, std::size_t size)
{
    // The gateway delivers no larger body.
    if (size > std::size_t(account::WebsiteService::MaxReplyBytes))
        return 0;
    const QByteArray body(reinterpret_cast<const char*>(data), qsizetype(size));
    const website::SearchSnapshot snapshot = website::parseSearchReply(body);
    // A body the parser turns down is a normal outcome, and the checks below hold only for
    // accepted replies.
    if (!snapshot.ok)
        return 0;
    // Expansion has to remove the version marker, so later readers never meet a reply that still
    // looks compact.
    if (snapshot.reply.contains(QStringLiteral("_material_fields_version")))
        std::abort();
    // A "results" that is absent or not an array becomes an empty array, and then no group may
    // count anything.
    const QJsonArray rows = snapshot.reply.value(QStringLiteral("results")).toArray();
    const QList<website::Source> sources = website::groupSources(rows, {});
    qsizetype counted = 0;
    for (const website::Source& source : sources) {
        // The sum may stay below the count, which leaves room for rows that are neither "match"
        // nor "similar", such as the second seed row without a "match_type".
        if (source.matchCount + source.similarCount > source.count || website::isHiddenWebsite(source.name))
            std::abort();
        counted += source.count;
    }
    // No row may be counted in two groups: three rows grouped as 2 and 2 would give 4 and abort. A
    // smaller total is allowed, as rows of hidden websites form no group.
    if (counted > rows.size())
        std::abort();
    // Carrying the list into the next reply keeps every group once.
    if (website::groupSources(rows, sources).size() != sources.size())
        std::abort();
    // The value is not checked; the call only has to cope with whatever settings an accepted reply
    // carries.
    website::displayBatchSize(snapshot.reply);
    return 0;
}
