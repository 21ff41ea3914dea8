// The upload checkpoint file as the sender reads it before resuming an upload: whatever the file holds, a checkpoint
// taken back names an upload id and parts 1 to n that the store's fresh replies would have passed.
#include "fuzz_driver.h"

#include "transfer/link/cloud_link.h"
#include "transfer/link/store_replies.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <cstdlib>

using namespace zoravi;

namespace {

// A fixed clock, so the same bytes give the same result on any day. The seeds' expiry times are
// set against it: 1800003600 is an hour ahead, 1800000059 just 59 seconds.
constexpr qint64 Now = 1'800'000'000;

}  // namespace

ZORAVI_FUZZ_SEEDS(upload_checkpoint)
{
    // The first seed meets the key, expiry and numbering checks below. The others each break
    // something: too little time left, wrong member types, a blank in the etag, and an id with a
    // path in it beside a part list that starts at 2.
    return { QByteArray(R"({"expires":1800003600,"id":"up-1","key":"transfers/a","parts":[{"etag":"e1","partNumber":1}]})"),
             QByteArray(R"({"expires":1800000059,"id":"x","key":"transfers/a","parts":[]})"),
             QByteArray(R"({"expires":"1800003600","id":"x","key":"transfers/a","parts":{}})"),
             QByteArray(R"({"expires":1800003600,"id":"up-1","key":"transfers/a","parts":[{"etag":"e 1","partNumber":1}]})"),
             QByteArray(R"({"expires":1800003600,"id":"../u","key":"transfers/a","parts":[{"etag":"e1","partNumber":2}]})") };
}

ZORAVI_FUZZ_TARGET(upload_checkpoint)(const std::uint8_t* data, std::size_t size)
{
    const QString path = zoravi::fuzz::scratchPath(QStringLiteral("upload-checkpoint.json"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        std::abort();
    file.write(reinterpret_cast<const char*>(data), qint64(size));
    file.close();
    const QJsonObject checkpoint = transfer::readUploadCheckpoint(path, QStringLiteral("transfers/a"), Now);
    // An accepted checkpoint has at least 60 seconds left, so 1800000060 is the earliest expiry
    // that passes. An expiry given as a string reads as 0 and would abort.
    if (!checkpoint.isEmpty()
        && (checkpoint.value("key").toString() != QLatin1String("transfers/a") || !checkpoint.value("parts").isArray()
            || checkpoint.value("expires").toInteger() <= Now + 59))
        std::abort();
    if (checkpoint.isEmpty())
        return 0;
    if (!transfer::isAcceptableUploadId(checkpoint.value("id").toString()))
        std::abort();
    const QJsonArray parts = checkpoint.value("parts").toArray();
    if (parts.size() > transfer::cloudMaxParts)
        std::abort();
    // Part numbers must follow their position: 1, 2, 3 passes, while 1, 3 aborts at the second
    // part. An empty list passes.
    for (qsizetype i = 0; i < parts.size(); ++i) {
        const QJsonObject part = parts.at(i).toObject();
        if (!transfer::isAcceptableEtag(part.value("etag").toString()) || part.value("partNumber").toInteger() != i + 1)
            std::abort();
    }
    return 0;
}
