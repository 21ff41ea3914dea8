// A job-list reply of the cloud service as the controller reads it: the body parsed as the request adapter does,
// its "jobs" merged with local submissions into the shown list, and a submission refreshing its job from it.
#include "fuzz_driver.h"

#include "account/website_service.h"
#include "cloud/job_records.h"
#include "cloud/submission.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>

#include <cstdlib>

using namespace zoravi;

namespace {

// Shared by the seeds and the target: the submission adopts this id, so the seeded "uploading"
// record describes the submission's own job.
const QString KnownId = QString(32, QLatin1Char('a'));

}  // namespace

ZORAVI_FUZZ_SEEDS(cloud_jobs)
{
    const QJsonObject uploading { { "id", KnownId },        { "action", "separation" }, { "state", "uploading" },
                                  { "created", 1700000000.5 }, { "progress", 0 },        { "name", "a.tif" },
                                  { "outputs", QJsonArray() } };
    const QJsonObject completed { { "id", QString(32, QLatin1Char('b')) },
                                  { "action", "colors-profile" },
                                  { "state", "completed" },
                                  { "created", 1700000001 },
                                  { "progress", 100 },
                                  { "outputs", QJsonArray { QJsonObject { { "name", "x.icc" }, { "size", 3 } } } },
                                  { "result", QJsonObject { { "points", 120 } } } };
    // After the well-formed list come a repeated record beside a numeric id and a bare string,
    // then "jobs" as an object, then a reply that is an array at the top.
    return {
        fuzz::compact({ { "jobs", QJsonArray { uploading, completed } } }),
        fuzz::compact({ { "jobs", QJsonArray { uploading, uploading, QJsonObject { { "id", 3 } }, "x" } } }),
        fuzz::compact({ { "jobs", QJsonObject() } }),
        QByteArray("[]"),
    };
}

ZORAVI_FUZZ_TARGET(cloud_jobs)(const std::uint8_t* data, std::size_t size)
{
    // The gateway hands over no more.
    if (size > std::size_t(account::WebsiteService::MaxReplyBytes))
        return 0;
    const QByteArray body(reinterpret_cast<const char*>(data), qsizetype(size));
    const std::optional<QJsonObject> reply = cloud::replyObject(body);
    if (!reply)
        return 0;
    const QJsonArray jobs = cloud::jobList(*reply);

    // The send function does nothing, so no request goes out and no reply comes back; here the
    // submission changes only through adopt and merge.
    cloud::Submission submission(QStringLiteral("/tmp/in.tif"), QStringLiteral("separation"), {},
                                 [](const QByteArray&, const QString&, const QJsonObject&, cloud::ReplyFunction) {},
                                 nullptr);
    // The id has to be set before the merge, since the check below demands that no job list,
    // whatever it holds, leaves the submission without one.
    submission.adopt(QJsonObject { { "id", KnownId }, { "state", "uploading" } });
    submission.merge(jobs);
    if (submission.jobId().isEmpty())
        std::abort();

    // The submission's own record goes in beside the service's list, which may already hold the
    // same id; the result must show that job once.
    const QJsonArray records =
        cloud::mergeRecords(jobs, { { submission.jobId(), submission.isOpen(), submission.record() } });
    QSet<QString> ids;
    for (qsizetype i = 0; i < records.size(); ++i) {
        const QJsonObject record = records.at(i).toObject();
        // An id that is missing or not a string reads as empty, so two such records in the merged
        // list would count as a duplicate and abort.
        const QString id = record.value(QLatin1String("id")).toString();
        if (ids.contains(id))
            std::abort();
        ids.insert(id);
        // Asks whether this record belongs before the one above it; a yes means the list is out of
        // order. Comparing neighbours is enough, and the first record has none.
        if (i > 0 && cloud::recordNewerFirst(record, records.at(i - 1).toObject()))
            std::abort();
    }
    if (cloud::activeRecordCount(records) > records.size())
        std::abort();
    return 0;
}
