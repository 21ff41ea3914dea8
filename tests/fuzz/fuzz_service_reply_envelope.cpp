// The reply envelope of the account client and of the transfer client as each reads a finished reply: status,
// transport outcome, content type and body decide between the "data" object and a text to show. The first bytes
// pick the status, the transport outcome and the content type; the rest is the body as received.
#include "fuzz_driver.h"

#include "account/client.h"
#include "account/reply_envelope.h"
#include "account/service.h"

#include <QJsonObject>

#include <cstdlib>

using namespace zoravi;

namespace {

const int EnvelopeStatuses[] = { 200, 0, 401, 403, 404, 429, 500, 503, 302, 201 };
const char* const EnvelopeContentTypes[] = { "application/json", "application/json; charset=utf-8",
                                             "text/html", "", "APPLICATION/JSON ", "application/jsonx" };

QByteArray envelopeInput(char status, char transport, char type, const QByteArray& body)
{
    return QByteArray(1, status) + QByteArray(1, transport) + QByteArray(1, type) + body;
}

}  // namespace

ZORAVI_FUZZ_SEEDS(service_reply_envelope)
{
    return {
        envelopeInput(0, 0, 0, R"({"success":true,"data":{"token":"t","user":{"id":7}}})"),
        envelopeInput(0, 0, 1, R"({"success":true,"data":[1,2]})"),
        envelopeInput(0, 0, 2, R"({"success":true})"),
        envelopeInput(7, 0, 0, R"({"success":false,"detail":"本服务未配置微信登录"})"),
        envelopeInput(2, 1, 0, R"({"detail":"账号已在其他设备登录：x"})"),
        envelopeInput(0, 0, 0, QByteArray(300000, ' ') + "{}"),
    };
}

ZORAVI_FUZZ_TARGET(service_reply_envelope)(const std::uint8_t* data, std::size_t size)
{
    if (size < 3)
        return 0;
    // The clients never hand over more than their cap and one read past it.
    if (size - 3 > std::size_t(account::Service::MaxReplyBytes) + 65536)
        return 0;
    const int status = EnvelopeStatuses[data[0] % std::size(EnvelopeStatuses)];
    const bool transportOk = data[1] % 2 == 0;
    const QByteArray contentType(EnvelopeContentTypes[data[2] % std::size(EnvelopeContentTypes)]);
    const QByteArray body(reinterpret_cast<const char*>(data + 3), qsizetype(size - 3));

    const account::ClientReply client = account::readClientReply(status, transportOk, contentType, body);
    const bool clientOk = client.error.isEmpty();
    if (client.status != status || (!clientOk && !client.data.isEmpty()))
        std::abort();
    // Success needs all of it: 200, no transport error, a JSON type and a body within the cap.
    if (clientOk
        && (status != 200 || !transportOk || !account::isJsonContentType(contentType)
            || body.size() > account::Client::MaxReplyBytes))
        std::abort();

    const account::RpcReply rpc = account::readRpcReply(status, transportOk, contentType, body);
    const bool rpcOk = rpc.error.isEmpty();
    if ((!rpcOk && !rpc.data.isEmpty())
        || (rpcOk && (status != 200 || !transportOk || body.size() > account::Service::MaxReplyBytes)))
        std::abort();
    if (rpc.error.size() > 300 && rpc.error != rpc.error.left(300))
        std::abort();
    // A body the account client accepts carries a "data" object, which the transfer client takes as well.
    if (clientOk && body.size() <= account::Service::MaxReplyBytes && (!rpcOk || rpc.data != client.data))
        std::abort();
    return 0;
}
