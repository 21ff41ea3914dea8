#include "update/manifest_reply.h"

#include "update/envelope.h"

namespace zoravi::update {
namespace {

const char* const ManifestNetworkFailure = "暂时无法获取更新，请检查网络后重试";
const char* const ManifestEnvelopeFailure = "更新信息验证失败，请稍后重试";

}  // namespace

ManifestReply readManifestReply(int status, bool transportOk, const QByteArray& body,
                                const std::optional<UpdateKey>& key)
{
    ManifestReply reply;
    // Qt reports a 404 as a network error too; it is the service's answer that it has no release.
    if (status == 404) {
        reply.noRelease = true;
        return reply;
    }
    if (!transportOk || status != 200 || body.size() > MaxManifestBytes) {
        reply.error = QString::fromUtf8(ManifestNetworkFailure);
        return reply;
    }
    const QByteArray payload = key ? verifyEnvelope(body, *key) : QByteArray();
    if (payload.isEmpty()) {
        reply.error = QString::fromUtf8(ManifestEnvelopeFailure);
        return reply;
    }
    reply.release = parseRelease(payload, &reply.error);
    if (reply.release)
        reply.envelope = body;
    return reply;
}

}  // namespace zoravi::update
