// The resumable upload: each run starts at the offset the service holds, so a run that broke off is continued by
// the next one from the last piece the service confirmed.
#include "cloud/file_routines.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>

#include <algorithm>
#include <memory>

namespace zoravi::cloud {
namespace {

// Caps one PATCH body whatever the ticket allows, because each piece is read into memory whole
// before it is sent.
constexpr qint64 MaxPieceBytes = 1048576;

struct ReplyDeleter {
    void operator()(QNetworkReply* reply) const { delete reply; }
};
using ReplyPtr = std::unique_ptr<QNetworkReply, ReplyDeleter>;

// Reads a header as an offset. An absent header arrives as an empty byte array and so gives
// nullopt, just like a malformed one.
std::optional<qint64> decimalHeader(const QNetworkReply& reply, const char* name)
{
    return uploadOffsetValue(reply.rawHeader(name));
}

bool reportsComplete(const QNetworkReply& reply)
{
    return reply.rawHeader("Upload-Complete") == "true";
}

}  // namespace

std::optional<qint64> uploadOffsetValue(const QByteArray& header)
{
    // Only plain digits: no sign, no blanks, no other base; toLongLong refuses what overflows.
    bool ok = false;
    const qint64 value = header.toLongLong(&ok);
    if (!ok || header.isEmpty() || !std::all_of(header.begin(), header.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return value;
}

void uploadFile(const QString& path, const QJsonObject& ticket, const CancelFlag& cancel, const CloudHosts& hosts)
{
    // The file is inspected again on every run and must still match the size and hash in the
    // ticket; otherwise bytes of a changed image would be appended to those the service already
    // holds. The isString check keeps a ticket without a hash from matching as an empty string.
    const QJsonObject expected = ticket.value(QLatin1String("input")).toObject();
    const QJsonObject facts = inspectFile(path, cancel);
    if (expected.value(QLatin1String("size")) != facts.value(QLatin1String("size"))
        || !expected.value(QLatin1String("sha256")).isString()
        || expected.value(QLatin1String("sha256")).toString() != facts.value(QLatin1String("sha256")).toString())
        fail("原图片已改变，请恢复原图后继续原任务");

    QNetworkAccessManager manager;
    manager.setProxy(QNetworkProxy::NoProxy);
    QNetworkRequest request = ticketRequest(ticket, true, hosts);

    ReplyPtr head(manager.head(request));
    waitForReply(head.get(), cancel);
    const std::optional<qint64> held = decimalHeader(*head, "Upload-Offset");
    const qint64 total = facts.value(QLatin1String("size")).toInteger();
    // The range is checked on the double before the cast, since converting a double that does not
    // fit into qint64 is undefined. A missing or non-numeric value becomes -1 and is refused.
    const QJsonValue chunkValue = ticket.value(QLatin1String("chunk_bytes"));
    const double chunkNumber = chunkValue.toDouble(-1);
    if (!chunkValue.isDouble() || chunkNumber < 1 || chunkNumber > double(MaxCloudFileBytes))
        fail("上传分块设置无效");
    const qint64 chunk = qint64(chunkNumber);
    if (!held || *held < 0 || *held > total)
        fail("上传进度异常");
    qint64 offset = *held;
    // A finished upload needs no further piece, but only if the offset held equals the file size.
    if (reportsComplete(*head)) {
        if (offset != total)
            fail("上传长度异常");
        return;
    }
    head.reset();

    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || !file.seek(offset))
        fail("无法读取原图");
    // With 2500000 bytes, a chunk of 4194304 and offset 0, the pieces are 1048576, 1048576 and
    // 402848 bytes.
    const qint64 pieceLimit = std::min(chunk, MaxPieceBytes);
    while (offset < total) {
        const QByteArray piece = file.read(std::min(pieceLimit, total - offset));
        if (piece.isEmpty())
            fail("原图片读取中断");
        request.setRawHeader("Upload-Offset", QByteArray::number(offset));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/octet-stream"));
        ReplyPtr patch(manager.sendCustomRequest(request, "PATCH", piece));
        waitForReply(patch.get(), cancel);
        offset += piece.size();
        // offset is at least 1 here because the piece was not empty, so a missing header, read as
        // 0, counts as a mismatch too.
        if (decimalHeader(*patch, "Upload-Offset").value_or(0) != offset)
            fail("上传确认异常，请继续原任务");
    }

    // Having sent every byte is not enough: the service must also report completion. When it
    // already held all bytes without reporting that, the loop above is skipped and this request
    // alone decides.
    ReplyPtr last(manager.head(request));
    waitForReply(last.get(), cancel);
    if (!reportsComplete(*last))
        fail("图片尚未通过上传校验");
}

}  // namespace zoravi::cloud
