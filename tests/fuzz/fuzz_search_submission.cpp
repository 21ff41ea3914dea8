// The answer to an image-search submission, a recovery read or a tag search: the search id to poll and the search
// mode the service must echo. The first byte picks the submitted mode and whether the gateway reported an error;
// the rest is the reply body.
#include "fuzz_driver.h"

#include "website/result_records.h"
#include "website/search_controller.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <cstdlib>

using namespace zoravi;

namespace {

const char* const SubmittedModes[] = { "ultra", "pro", "" };

}  // namespace

ZORAVI_FUZZ_SEEDS(search_submission)
{
    const QString id = QStringLiteral("0123456789abcdef0123456789abcdef");
    return {
        QByteArray(1, 0) + fuzz::compact({ { "search_id", id }, { "search_mode", "ultra" } }),
        QByteArray(1, 1) + fuzz::compact({ { "search_id", id }, { "search_mode", "ultra" } }),
        QByteArray(1, 2) + fuzz::compact({ { "search_id", id.toUpper() } }),
        QByteArray(1, 3) + fuzz::compact({ { "search_id", 12 } }),
        QByteArray(1, 0) + QByteArray("[\"search_id\"]"),
    };
}

ZORAVI_FUZZ_TARGET(search_submission)(const std::uint8_t* data, std::size_t size)
{
    if (size < 1 || size > 16777217)
        return 0;
    const QString mode = QString::fromLatin1(SubmittedModes[data[0] % 3]);
    const QString gatewayError = data[0] & 0x80 ? QStringLiteral("网站服务暂时不可用（500），请稍后重试") : QString();
    const QByteArray body(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));

    const website::SubmissionReply reply = website::readSubmissionReply(body, gatewayError, mode);
    if (reply.error.isEmpty()) {
        // Only a well-formed id is ever polled, and only with the mode that was asked for.
        if (!gatewayError.isEmpty() || !website::isHexId(reply.searchId, 32))
            std::abort();
        if (!mode.isEmpty()
            && QJsonDocument::fromJson(body).object().value(QLatin1String("search_mode")).toString() != mode)
            std::abort();
    } else if (!gatewayError.isEmpty() && reply.error != gatewayError) {
        std::abort();
    }
    return 0;
}
