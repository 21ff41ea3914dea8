#include "transfer/request_serving.h"

#include "transfer/data_request.h"
#include "transfer/diagnostic_scope.h"
#include "transfer/payload_source.h"
#include "transfer/read_exactly.h"
#include "transfer/sealing.h"
#include "transfer/socket_io.h"

#include <QJsonObject>
#include <QTcpSocket>

namespace zoravi::transfer {
namespace {

constexpr int sendBufferBytes = 4194304;

Result failed(const QString& message)
{
    Result result;
    result.message = message;
    return result;
}

}  // namespace

Result serveRequest(QTcpSocket& socket, const File& file, const QByteArray& request, const CancelFlag& cancel,
                    const LinkProgress& progress, const NonceCheck& freshNonce)
{
    const RequestCheck check = checkRequest(file, request);
    if (!check.ok)
        return failed(check.message);
    if (freshNonce && !freshNonce(check.nonce))
        return failed(QStringLiteral("传输授权校验失败"));
    diagnose("sender_accepted", {{QStringLiteral("bytes"), double(check.offset)}});
    socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    socket.setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, sendBufferBytes);
    if (check.version2) {
        const QByteArray ready = buildReady(file, check.offset);
        if (ready.isEmpty() || !writeAll(socket, ready, cancel, readyIdleLimitMs))
            return failed(QStringLiteral("连接确认失败"));
    }
    return streamChunks(socket, file, check.offset, cancel, progress);
}

Result streamChunks(QTcpSocket& socket, const File& file, qint64 offset, const CancelFlag& cancel,
                    const LinkProgress& progress)
{
    if (offset < 0 || offset > file.size || (offset != file.size && offset % chunkSize != 0) || !file.unchanged())
        return failed(QStringLiteral("源文件已改变或续传位置无效"));
    const std::unique_ptr<QIODevice> source = openSource(file, cancel);
    if (!source || !source->seek(offset))
        return failed(QStringLiteral("无法读取源文件"));
    // One block in memory at a time, reused for every frame.
    QByteArray block;
    do {
        const qint64 size = qMin<qint64>(file.size - offset, chunkSize);
        block.resize(size);
        const bool read = readExactly(*source, block.data(), size);
        if (cancelled(cancel) || !read)
            return failed(QStringLiteral("源文件读取已停止，请检查后重试"));
        const QByteArray frame = sealChunk(file.secret, file.id, offset, block);
        if (frame.isEmpty() || !writeAll(socket, frame, cancel, frameIdleLimitMs))
            return failed(QStringLiteral("传输连接已中断，可重试续传"));
        offset += size;
        if (progress)
            progress(offset, QString());
    } while (offset < file.size && !cancelled(cancel));
    if (cancelled(cancel))
        return failed(QStringLiteral("已取消"));
    Result done;
    done.ok = true;
    return done;
}

}  // namespace zoravi::transfer
