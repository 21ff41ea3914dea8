#include "transfer/link/cloud_link.h"

#include "transfer/payload/read_exactly.h"
#include "transfer/payload/receive_target.h"
#include "transfer/payload/payload_source.h"
#include "transfer/link/sealing.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QRegularExpression>
#include <QSaveFile>

namespace zoravi::transfer {
namespace {

constexpr qint64 FrameBytes = chunkSize + frameOverhead;
constexpr qint64 CheckpointSlackSeconds = 59;

Result failed(const QString& message)
{
    Result result;
    result.message = message;
    return result;
}

void saveCheckpoint(const QString& path, const QJsonObject& checkpoint)
{
    QSaveFile file(path);
    if (file.open(QIODevice::WriteOnly)) {
        file.write(QJsonDocument(checkpoint).toJson(QJsonDocument::Compact));
        file.commit();
    }
}

// One part: up to 8 frames from offset, sealed; empty on any failure.
QByteArray sealPart(QIODevice& source, const File& file, qint64 offset)
{
    QByteArray part;
    for (int frame = 0; frame < 8; ++frame) {
        const qint64 n = offset < file.size ? std::min<qint64>(file.size - offset, chunkSize) : 0;
        if (n == 0 && !(file.size == 0 && offset == 0))
            break;
        QByteArray bytes(n, Qt::Uninitialized);
        if (n > 0 && !readExactly(source, bytes.data(), n))
            return {};
        const QByteArray sealed = sealChunk(file.secret, file.id, offset, bytes);
        if (sealed.isEmpty())
            return {};
        part += sealed;
        offset += n;
        if (file.size == 0)
            break;
    }
    return part;
}

}  // namespace

QJsonObject readUploadCheckpoint(const QString& path, const QString& key, qint64 now)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() >= cloudCheckpointMaxBytes)
        return {};
    const QJsonDocument document = QJsonDocument::fromJson(file.read(cloudCheckpointMaxBytes));
    const QJsonObject checkpoint = document.object();
    if (!document.isObject() || !checkpoint.value(QStringLiteral("key")).isString()
        || checkpoint.value(QStringLiteral("key")).toString() != key
        || checkpoint.value(QStringLiteral("expires")).toInteger() - now <= CheckpointSlackSeconds
        || !checkpoint.value(QStringLiteral("parts")).isArray())
        return {};
    return checkpoint;
}

CloudFrameReader::CloudFrameReader(const File& file, ReceiveTarget& target, qint64 offset, const LinkProgress& progress)
    : m_file(file)
    , m_target(target)
    , m_offset(offset)
    , m_progress(progress)
{
}

bool CloudFrameReader::take(const QByteArray& piece)
{
    m_buffer += piece;
    for (;;) {
        const qint64 n = std::min<qint64>(m_file.size - m_offset, chunkSize);
        if (n < 0 || m_buffer.size() < n + frameOverhead || m_done)
            break;
        QByteArray data;
        if (!openChunk(m_file.secret, m_file.id, m_offset, m_buffer.left(n + frameOverhead), data))
            return false;
        m_buffer.remove(0, n + frameOverhead);
        if (!m_target.write(data)) {
            m_writeError = m_target.error();
            if (m_writeError.isEmpty())
                m_writeError = QStringLiteral("接收磁盘写入失败");
            return false;
        }
        m_offset += data.size();
        m_progress(m_offset, QStringLiteral("中转下载中"));
        m_done = m_offset == m_file.size;
    }
    return m_buffer.size() < FrameBytes + 1;
}

bool isAcceptableUploadHost(const QUrl& url, bool allowLoopbackHttp, const QString& suffix)
{
    // Only scheme, host and port: the upload's paths are appended to this text.
    if (!url.isValid() || !url.path().isEmpty() || !url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment())
        return false;
    if (allowLoopbackHttp && url.scheme() == QLatin1String("http") && url.host(QUrl::FullyDecoded) == QLatin1String("127.0.0.1"))
        return true;
    // The suffix starts with a dot, so "evil" glued to the store's domain is not one of its hosts.
    return url.scheme() == QLatin1String("https") && suffix.startsWith(QLatin1Char('.'))
        && url.host(QUrl::FullyDecoded).endsWith(suffix);
}

int cloudPartCount(qint64 size)
{
    return size <= cloudPartPayload ? 1 : int((size + cloudPartPayload - 1) / cloudPartPayload);
}

QUrl cloudInitiateUrl(const QString& uploadHost, const QString& bucket, const QString& key)
{
    return QUrl(uploadHost + QStringLiteral("/buckets/") + QString::fromLatin1(QUrl::toPercentEncoding(bucket))
                    + QStringLiteral("/objects/") + QString::fromLatin1(key.toUtf8().toBase64(QByteArray::Base64UrlEncoding))
                    + QStringLiteral("/uploads"),
                QUrl::StrictMode);
}

Result sendCloud(const File& file, const QJsonObject& grant, const QString& checkpointPath, const CancelFlag& cancel,
                 const LinkProgress& progress, bool allowLoopbackHttp, const CloudTiming& timing)
{
    const QString hostText = grant.value(QStringLiteral("upload_host")).toString();
    const QString key = grant.value(QStringLiteral("key")).toString();
    const QString bucket = grant.value(QStringLiteral("bucket")).toString();
    const QByteArray token = grant.value(QStringLiteral("token")).toString().toUtf8();
    if (!isAcceptableUploadHost(QUrl(hostText), allowLoopbackHttp) || token.isEmpty() || !file.unchanged())
        return failed(QStringLiteral("上传授权无效或源文件已改变"));
    if (file.size > cloudMaxPayload)
        return failed(QStringLiteral("该文件超过当前中转容量，请保持两台电脑直连"));
    const int partCount = cloudPartCount(file.size);

    QNetworkAccessManager manager;
    const HttpContext context { &manager, cancel, allowLoopbackHttp, timing.idleLimitMs };
    std::unique_ptr<QIODevice> source = openSource(file, cancel);
    if (!source)
        return failed(QStringLiteral("无法读取源文件"));
    const QUrl initiate = cloudInitiateUrl(hostText, bucket, key);

    QJsonObject checkpoint =
        readUploadCheckpoint(checkpointPath, key, timing.now ? timing.now() : QDateTime::currentSecsSinceEpoch());
    if (checkpoint.isEmpty()) {
        const HttpResult started = requestWithRetry(context, "POST", objectStoreRequest(initiate, token, false), {}, cancel);
        const QJsonObject reply = QJsonDocument::fromJson(started.body).object();
        const QString id = reply.value(QStringLiteral("uploadId")).toString();
        static const QRegularExpression validId(QStringLiteral("^[A-Za-z0-9_-]{1,512}$"));
        if (!started.ok || !validId.match(id).hasMatch())
            return failed(QStringLiteral("无法建立中转上传"));
        checkpoint = QJsonObject { { "expires", reply.value(QStringLiteral("expireAt")) },
                                   { "id", id },
                                   { "key", key },
                                   { "parts", QJsonArray() } };
    }
    const QString partBase = initiate.toString() + QLatin1Char('/') + checkpoint.value(QStringLiteral("id")).toString();
    QJsonArray parts = checkpoint.value(QStringLiteral("parts")).toArray();
    int done = int(parts.size());

    while (done < partCount) {
        if (cancelled(cancel))
            break;
        if (!file.unchanged())
            return failed(QStringLiteral("源文件已改变，已停止传输"));
        const qint64 offset = qint64(done) * cloudPartPayload;
        if (source->pos() != offset && !source->seek(offset))
            return failed(QStringLiteral("文件加密读取失败"));
        const QByteArray body = sealPart(*source, file, offset);
        if (body.isEmpty())
            return failed(QStringLiteral("文件加密读取失败"));
        ++done;
        const QByteArray md5 = QCryptographicHash::hash(body, QCryptographicHash::Md5).toHex();
        QNetworkRequest request = objectStoreRequest(QUrl(partBase + QLatin1Char('/') + QString::number(done)), token, true);
        request.setRawHeader("Content-MD5", md5);
        const HttpResult put = requestWithRetry(context, "PUT", request, body, cancel);
        const QJsonObject reply = QJsonDocument::fromJson(put.body).object();
        const QString etag = reply.value(QStringLiteral("etag")).toString();
        const QString sentDigest = reply.value(QStringLiteral("md5")).toString();
        if (!put.ok || etag.isEmpty() || (!sentDigest.isEmpty() && sentDigest != QString::fromLatin1(md5)))
            return failed(QStringLiteral("中转分块上传失败，可重试续传"));
        parts.append(QJsonObject { { "etag", etag }, { "partNumber", done } });
        checkpoint.insert(QStringLiteral("parts"), parts);
        saveCheckpoint(checkpointPath, checkpoint);
        progress(std::min(qint64(done) * cloudPartPayload, file.size), QStringLiteral("中转上传中"));
    }
    if (cancelled(cancel))
        return failed(QStringLiteral("已暂停或取消"));

    const QByteArray completion = QJsonDocument(QJsonObject { { "cacheControl", "private, no-store" },
                                                              { "mimeType", "application/octet-stream" },
                                                              { "parts", parts } })
                                      .toJson(QJsonDocument::Compact);
    const HttpResult finished =
        requestWithRetry(context, "POST", objectStoreRequest(QUrl(partBase), token, false), completion, cancel);
    const QJsonValue storedKey = QJsonDocument::fromJson(finished.body).object().value(QStringLiteral("key"));
    if (!finished.ok || !storedKey.isString() || storedKey.toString() != key)
        return failed(QStringLiteral("中转保存确认失败，请重试"));
    QFile::remove(checkpointPath);
    Result result;
    result.ok = true;
    return result;
}

Result receiveCloud(const File& file, const QUrl& objectUrl, const QString& receiveFolder, const CancelFlag& cancel,
                    const LinkProgress& progress, bool allowLoopbackHttp, const CloudTiming& timing)
{
    ReceiveTarget target(file, receiveFolder, cancel);
    qint64 offset = 0;
    if (!target.resumeOffset(offset)) {
        const QString error = target.error();
        return failed(error.isEmpty() ? QStringLiteral("无法创建接收文件") : error);
    }
    if (offset == file.size && file.size > 0)
        return target.finish();

    QNetworkAccessManager manager;
    const HttpContext context { &manager, cancel, allowLoopbackHttp, timing.idleLimitMs };
    QString pending = QStringLiteral("中转下载失败，可重试续传");
    for (int attempt = 0; attempt < 3 && !cancelled(cancel); ++attempt) {
        const qint64 askedFrom = offset;
        const qint64 start = (offset / chunkSize) * FrameBytes;
        QNetworkRequest request(objectUrl);
        request.setRawHeader("Range", "bytes=" + QByteArray::number(start) + '-');
        CloudFrameReader reader(file, target, offset, progress);
        const HttpResult got =
            httpRequest(context, "GET", request, {}, [&reader](const QByteArray& piece) { return reader.take(piece); });
        offset = reader.offset();
        if (!reader.writeError().isEmpty())
            pending = reader.writeError();
        if (got.ok && (got.status == 206 || (got.status == 200 && askedFrom == 0)) && reader.done()
            && reader.buffered() == 0) {
            progress(offset, QStringLiteral("正在校验"));
            return target.finish();
        }
        if (offset >= file.size)
            break;
    }
    return failed(cancelled(cancel) ? QStringLiteral("已暂停或取消") : pending);
}

}  // namespace zoravi::transfer
