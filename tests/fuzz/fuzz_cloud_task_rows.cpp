// A job-list reply of the cloud service as the task panel shows it: every record's row texts (progress, time of
// submission) and its output line (fitted points, output sizes), whatever types and magnitudes the values have.
#include "fuzz_driver.h"

#include "account/website_service.h"
#include "cloud/job_records.h"
#include "cloud/task_panel.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <cstdlib>

using namespace zoravi;

ZORAVI_FUZZ_SEEDS(cloud_task_rows)
{
    const QJsonObject done { { "id", QString(32, QLatin1Char('a')) },
                             { "action", "colors-apply" },
                             { "state", "completed" },
                             { "created", 1700000000.25 },
                             { "progress", 100 },
                             { "label", "春季" },
                             { "message", "" },
                             { "result", QJsonObject { { "points", 144 } } },
                             { "outputs", QJsonArray { QJsonObject { { "name", "a.tif" }, { "size", 1048576 } } } } };
    const QJsonObject odd { { "id", 7 },           { "state", "mystery" },           { "created", 1e300 },
                            { "progress", -1e19 }, { "result", QJsonObject { { "points", 1.5 } } },
                            { "outputs", QJsonArray { 1, QJsonObject { { "size", "big" } } } } };
    return { fuzz::compact({ { "jobs", QJsonArray { done, odd } } }),
             fuzz::compact({ { "jobs", QJsonArray { QJsonObject() } } }) };
}

ZORAVI_FUZZ_TARGET(cloud_task_rows)(const std::uint8_t* data, std::size_t size)
{
    // The gateway hands over no more.
    if (size > std::size_t(account::WebsiteService::MaxReplyBytes))
        return 0;
    const std::optional<QJsonObject> reply =
        cloud::replyObject(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)));
    if (!reply)
        return 0;
    for (const QJsonValue& value : cloud::jobList(*reply)) {
        const QJsonObject record = value.toObject();
        if (cloud::jobRowTexts(record).size() != 5)
            std::abort();
        (void)cloud::jobOutputText(record);
    }
    return 0;
}
