// The sending side of the relay link: the receiver's request arrives over the admitted relay connection and is
// served like one on a direct connection.
#include "transfer/link/relay_link.h"

#include "transfer/link/data_request.h"
#include "transfer/link/socket_io.h"

namespace zoravi::transfer {

Result sendRelay(const File& file, const QJsonObject& grant, const CancelFlag& cancel, const LinkProgress& progress,
                 const RelayEndpoint& relay)
{
    progress(0, QStringLiteral("正在连接传输服务"));
    std::unique_ptr<QSslSocket> socket = openRelay(grant, cancel, progress, relay);
    Result result;
    if (!socket) {
        result.message = cancelled(cancel) ? QStringLiteral("已取消") : QStringLiteral("传输连接暂不可用，请重试");
        return result;
    }
    QByteArray request;
    if (!readExact(*socket, request, requestSize, cancel, relayIdleMs)) {
        result.message = QStringLiteral("接收端未响应，请重试");
        result.interrupted = !cancelled(cancel) && socket->state() != QAbstractSocket::ConnectedState;
        return result;
    }
    relayTrace(QStringLiteral("sender-received-request"), 0);
    result = serveRequest(*socket, file, request, cancel, [&progress](long long bytes, const QString&) {
        relayTrace(QStringLiteral("sender-progress"), bytes);
        progress(bytes, QStringLiteral("加速传输中"));
    });
    relayTrace(QStringLiteral("sender-finished"), result.ok ? 1 : 0);
    // The receiver or the relay went away mid-way, not the source or the request.
    result.interrupted = !result.ok && !cancelled(cancel) && socket->state() != QAbstractSocket::ConnectedState;
    socket->disconnectFromHost();
    if (socket->state() != QAbstractSocket::UnconnectedState)
        socket->waitForDisconnected(1000);
    return result;
}

}  // namespace zoravi::transfer
