// The local service's reading of a cloud job registration body and of the upload resource's "Upload-Offset".
#include "fuzz_driver.h"

#include "service/routes/cloud_job_request.h"
#include "service/store/cloud_uploads.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <cstdlib>

using namespace zoravi;

// Both parsers in the target read the whole input, so no seed carries a selector byte. Two are
// complete registrations, one has wrong types and an out-of-range size, and the last is a bare
// number for the offset parser.
ZORAVI_FUZZ_SEEDS(cloud_job_request)
{
    const QJsonObject input { { "name", "印花.tif" }, { "size", 1024 }, { "sha256", QString(64, u'f') } };
    return {
        QJsonDocument(QJsonObject { { "request_id", QString(32, u'1') },
                                    { "action", "separation" },
                                    { "params", QJsonObject { { "mode", "auto" }, { "n", 6 } } },
                                    { "input", input } })
            .toJson(QJsonDocument::Compact),
        QJsonDocument(QJsonObject { { "request_id", QString(32, u'2') },
                                    { "action", "colors-apply" },
                                    { "params", QJsonObject { { "profile", QString(32, u'3') }, { "lzw", true } } },
                                    { "input", input } })
            .toJson(QJsonDocument::Compact),
        QByteArray(R"({"request_id":"x","action":"colors-profile","params":{"label":7},"input":{"size":-1e308}})"),
        QByteArray("2097152"),
    };
}

ZORAVI_FUZZ_TARGET(cloud_job_request)(const std::uint8_t* data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    // An empty optional is a refusal and passes; only an accepted offset below zero aborts.
    if (const std::optional<qint64> offset = service::parseUploadOffset(bytes); offset && *offset < 0)
        std::abort();
    const auto parsed = service::parseJobRequest(bytes);
    // The result holds either a request or an error, and get_if gives null for the error. An
    // accepted request must have a size from 1 up to the limit. The slash is tested apart from
    // isSafeInputName, so a name with a slash aborts even if that helper lets it through.
    if (const auto* request = std::get_if<service::JobRequest>(&parsed)) {
        if (request->inputSize < 1 || request->inputSize > service::MaxCloudInputBytes
            || !service::isSafeInputName(request->inputName) || !service::isCloudId(request->requestId)
            || request->inputName.contains(u'/'))
            std::abort();
    } else if (std::get<service::JobRequestError>(parsed).detail.isEmpty()) {
        // A refusal must say why: an empty detail counts as a failure.
        std::abort();
    }
    return 0;
}
