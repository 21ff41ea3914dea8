#include "transfer/link/cloud_link.h"

#include "platform/md5_digest.h"
#include "platform/secure_random.h"
#include "transfer/payload/read_exactly.h"
#include "transfer/payload/receive_target.h"
#include "transfer/payload/payload_source.h"
#include "transfer/link/checkpoint_writer.h"
#include "transfer/link/sealing.h"
#include "transfer/link/store_replies.h"

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QRegularExpression>
#include <QSaveFile>
#include <QScopeGuard>
#include <QEventLoop>
#include <QFutureWatcher>
#include <QThreadPool>
#include <QtConcurrent>

#include <deque>

namespace zoravi::transfer {
namespace {

constexpr qint64 FrameBytes = chunkSize + frameOverhead;
constexpr qint64 CheckpointSlackSeconds = 59;
// Parts on their way at once: the next part is read while earlier ones are sealed, hashed, sent and stored. Each
// part waits on several hops (sealing, the request, the store's write), so more of them keep the line full; their
// number bounds the memory a run holds (one part more than this, 8 MiB each).
constexpr int PartsInFlight = 8;
// A download of more than one range's frames asks for ranges of this many frames, several at once: each arrives
// and is opened on a thread of its own while the oldest is written. They bound the memory a run holds (one range
// more than this, 8 MiB each).
constexpr qint64 FramesPerRange = 8;
constexpr int RangesInFlight = 4;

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

// One part's frames from offset, up to 8, each with its block read into place and not yet sealed; empty when the
// source fails. Reading stays on one thread (the source is read in order); sealing is left to the part's sender.
// Frames of parts already sent are filled again: fresh memory costs a page fault per 4 KiB on this one thread.
QList<QByteArray> readPart(QIODevice& source, const File& file, qint64 offset, QList<QByteArray>& spare)
{
    QList<QByteArray> frames;
    for (int frame = 0; frame < 8; ++frame) {
        const qint64 n = offset < file.size ? std::min<qint64>(file.size - offset, chunkSize) : 0;
        if (n == 0 && !(file.size == 0 && offset == 0))
            break;
        QByteArray bytes = spare.isEmpty() ? QByteArray() : spare.takeLast();
        bytes.resize(frameOverhead + n);
        if (n > 0 && !readExactly(source, bytes.data() + frameDataPosition, n)) {
            platform::cleanse(bytes);
            for (QByteArray& earlier : frames)
                platform::cleanse(earlier);
            return {};
        }
        frames.append(std::move(bytes));
        offset += n;
        if (file.size == 0)
            break;
    }
    return frames;
}

// What became of one part on its sending thread.
struct SentPart {
    bool sealed = false;
    QString etag;  // empty when the store did not accept the part
    QList<QByteArray> frames;  // the sealed frames, to be filled again
};

// Seals one part's frames (the first at offset) and sends the part with a PUT over a socket of this thread: the
// etag, or empty when the part was not accepted (no etag, or a digest in the reply that is not the one sent).
SentPart sendPart(const QUrl& url, const QByteArray& token, const QByteArray& secret, const QString& fileId,
                  qint64 offset, QList<QByteArray> frames, const CancelFlag& cancel, bool allowLoopbackHttp,
                  const CloudTiming& timing)
{
    SentPart sent;
    for (QByteArray& frame : frames) {
        if (!sealChunkInPlace(secret, fileId, offset, frame)) {
            for (QByteArray& unsealed : frames)
                platform::cleanse(unsealed);
            return sent;
        }
        offset += frame.size() - frameOverhead;
    }
    sent.sealed = true;
    const QByteArray md5 = platform::md5Hex(frames);
    if (md5.isEmpty())
        return sent;
    QNetworkRequest request = objectStoreRequest(url, token, true);
    request.setRawHeader("Content-MD5", md5);
    const HttpResult put = withRetry(
        [&] { return putOverSocket(request, frames, cancel, allowLoopbackHttp, timing.idleLimitMs, timing.idleClock); },
        cancel);
    if (put.ok)
        sent.etag = readPartEtag(put.body, md5);
    sent.frames = std::move(frames);
    return sent;
}

// A future's result, taken out of it, once its thread is done; meanwhile this thread serves its own events, as a
// request of its own would (a caller's loopback server may live on it).
template <typename T>
T finished(QFuture<T>& future)
{
    if (!future.isFinished()) {
        QEventLoop loop;
        QFutureWatcher<T> watcher;
        QObject::connect(&watcher, &QFutureWatcher<T>::finished, &loop, &QEventLoop::quit);
        watcher.setFuture(future);
        if (!future.isFinished())
            loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
    return future.takeResult();
}

qint64 objectFrames(qint64 payloadSize)
{
    return std::max<qint64>(1, (payloadSize + chunkSize - 1) / chunkSize);
}

// The frames of one range of the object, each opened where it arrived.
struct OpenedRange {
    QList<QByteArray> frames;
    QList<QByteArrayView> blocks;  // each frame's data, inside its frame
    int status = 0;
    bool whole = false;  // every frame arrived and opened, and nothing else came
};

// Frames [first, first + count) with a GET of their byte range over a socket of this thread (one of its own), read
// into the frames (spare ones filled again). The last range of the object is asked for open-ended, so that bytes
// after the last frame show.
OpenedRange fetchRange(const QUrl& url, const File& file, qint64 first, qint64 count, QList<QByteArray> spare,
                       const CancelFlag& cancel, bool allowLoopbackHttp, const CloudTiming& timing)
{
    const qint64 start = first * FrameBytes;
    const bool last = first + count == objectFrames(file.size);
    QNetworkRequest request(url);
    request.setRawHeader("Range", "bytes=" + QByteArray::number(start) + '-'
                                      + (last ? QByteArray() : QByteArray::number(start + count * FrameBytes - 1)));
    CloudRangeReader reader(file, first, count, std::move(spare));
    const HttpResult got =
        getOverSocket(request, reader, cancel, allowLoopbackHttp, timing.idleLimitMs, timing.idleClock);
    OpenedRange range;
    range.status = got.status;
    if (got.status == 206) {
        range.frames = std::move(reader.frames);
        range.blocks = std::move(reader.blocks);
    }
    range.whole = got.ok && got.status == 206 && reader.whole();
    return range;
}

struct RangesEnd {
    bool complete = false;
    bool rangeIgnored = false;  // the store answered a range with the whole object
    QString writeError;
};

// One download attempt by ranges from the frame that holds offset: the ranges are written in order, each as far
// as it arrived whole, and offset follows what was written; the attempt ends at the first range that did not.
RangesEnd receiveRanges(const File& file, const QUrl& url, ReceiveTarget& target, qint64& offset,
                        const CancelFlag& cancel, const LinkProgress& progress, bool allowLoopbackHttp,
                        const CloudTiming& timing)
{
    QThreadPool fetchers;
    fetchers.setMaxThreadCount(RangesInFlight);
    std::deque<QFuture<OpenedRange>> fetching;
    // Frames of written ranges, wiped, for the next ranges to fill: fresh memory costs a page fault per 4 KiB.
    QList<QByteArray> spare;
    const qint64 frames = objectFrames(file.size);
    qint64 next = offset / chunkSize;
    RangesEnd end;
    bool stopped = false;
    const auto fetchMore = [&] {
        while (!stopped && int(fetching.size()) < RangesInFlight && next < frames) {
            const qint64 count = std::min(FramesPerRange, frames - next);
            QList<QByteArray> buffers = spare.mid(std::max<qsizetype>(0, spare.size() - count));
            spare.resize(spare.size() - buffers.size());
            // Moved into the call: QtConcurrent::run hands its stored arguments on as copies, and a shared frame
            // would be copied when it is filled.
            fetching.push_back(QtConcurrent::run(&fetchers, [=, buffers = std::move(buffers)]() mutable {
                return fetchRange(url, file, next, count, std::move(buffers), cancel, allowLoopbackHttp, timing);
            }));
            next += count;
        }
    };
    fetchMore();
    while (!fetching.empty()) {
        OpenedRange range = finished(fetching.front());
        fetching.pop_front();
        // Opened in place, the frames hold plaintext until they are wiped.
        const auto wipe = qScopeGuard([&range, &spare] {
            for (QByteArray& frame : range.frames) {
                // Wiped in place, not released: the next ranges are received into these pages.
                platform::cleanse(frame.data(), std::size_t(frame.size()));
                spare.append(std::move(frame));
            }
        });
        if (stopped)
            continue;
        if (!range.whole) {
            stopped = true;
            end.rangeIgnored = range.status == 200;
        }
        // The next range is on its way while this one is written.
        fetchMore();
        for (const QByteArrayView block : range.blocks) {
            // A pause or cancel stops the writing at once, not after the ranges already here.
            if (cancelled(cancel)) {
                stopped = true;
                break;
            }
            if (!target.write(QByteArray::fromRawData(block.data(), block.size()))) {
                end.writeError = target.error().isEmpty() ? QStringLiteral("接收磁盘写入失败") : target.error();
                stopped = true;
                break;
            }
            offset += block.size();
            progress(offset, QStringLiteral("中转下载中"));
        }
    }
    end.complete = !stopped && offset == file.size;
    return end;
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
        // Compared without a difference, which would wrap for an expiry far in the past.
        || checkpoint.value(QStringLiteral("expires")).toInteger() <= now + CheckpointSlackSeconds
        || !checkpoint.value(QStringLiteral("parts")).isArray()
        || !isAcceptableUploadId(checkpoint.value(QStringLiteral("id")).toString()))
        return {};
    // The file may have been written by an older version that kept the store's replies unchecked, or changed since:
    // every part is held to the rules of a fresh reply, and parts 1 to n in order, or the upload starts over.
    const QJsonArray parts = checkpoint.value(QStringLiteral("parts")).toArray();
    if (parts.size() > cloudMaxParts)
        return {};
    for (qsizetype i = 0; i < parts.size(); ++i) {
        const QJsonObject part = parts.at(i).toObject();
        if (!isAcceptableEtag(part.value(QStringLiteral("etag")).toString())
            || part.value(QStringLiteral("partNumber")).toInteger() != i + 1)
            return {};
    }
    return checkpoint;
}

CloudRangeReader::CloudRangeReader(const File& file, qint64 firstFrame, qint64 frameCount, QList<QByteArray> spare)
    : m_file(file)
    , m_offset(firstFrame * chunkSize)
    , m_end(std::min(file.size, (firstFrame + frameCount) * chunkSize))
    , m_spare(std::move(spare))
{
}

CloudRangeReader::~CloudRangeReader()
{
    // Frames not handed on (a range that was not taken) were opened in place.
    for (QByteArray& frame : frames)
        platform::cleanse(frame);
}

std::span<char> CloudRangeReader::room()
{
    if (m_failed || m_offset >= m_end)
        return {};
    const qsizetype size = qsizetype(std::min<qint64>(m_end - m_offset, chunkSize)) + frameOverhead;
    if (m_filled == 0 && m_frame.size() != size) {
        if (m_frame.isEmpty() && !m_spare.isEmpty())
            m_frame = m_spare.takeLast();
        m_frame.resize(size);
    }
    return std::span<char>(m_frame.data() + m_filled, std::size_t(size - m_filled));
}

bool CloudRangeReader::took(qsizetype count)
{
    if (m_failed || count < 0 || count > m_frame.size() - m_filled)
        return false;
    m_filled += count;
    if (m_filled < m_frame.size())
        return true;
    QByteArrayView block;
    if (!openChunkInPlace(m_file.secret, m_file.id, m_offset, m_frame, block)) {
        m_failed = true;
        return false;
    }
    m_offset += m_frame.size() - frameOverhead;
    frames.append(std::exchange(m_frame, {}));
    blocks.append(block);
    m_filled = 0;
    return true;
}

bool CloudRangeReader::take(QByteArrayView piece)
{
    // Bytes after the range fail it, as a frame that does not open does.
    if (ReplyBody::take(piece))
        return true;
    m_failed = true;
    return false;
}

bool CloudRangeReader::whole() const
{
    return !m_failed && m_offset == m_end && m_filled == 0;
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
        const auto wipe = qScopeGuard([&data] { platform::cleanse(data); });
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
        return Result::failure(QStringLiteral("上传授权无效或源文件已改变"),
                               file.unchanged() ? FailureKind::Retryable : FailureKind::Final);
    if (file.size > cloudMaxPayload)
        return failed(QStringLiteral("该文件超过当前中转容量，请保持两台电脑直连"));
    const int partCount = cloudPartCount(file.size);

    QNetworkAccessManager manager;
    const HttpContext context { &manager, cancel, allowLoopbackHttp, timing.idleLimitMs, timing.idleClock };
    std::unique_ptr<QIODevice> source = openSource(file, cancel);
    if (!source)
        return failed(QStringLiteral("无法读取源文件"));
    const QUrl initiate = cloudInitiateUrl(hostText, bucket, key);

    QJsonObject checkpoint =
        readUploadCheckpoint(checkpointPath, key, timing.now ? timing.now() : QDateTime::currentSecsSinceEpoch());
    if (checkpoint.isEmpty()) {
        const HttpResult started = requestWithRetry(context, "POST", objectStoreRequest(initiate, token, false), {}, cancel);
        const std::optional<StoreUploadStart> upload = started.ok ? readUploadStart(started.body) : std::nullopt;
        if (!upload)
            return failed(QStringLiteral("无法建立中转上传"));
        checkpoint = QJsonObject { { "expires", upload->expires },
                                   { "id", upload->id },
                                   { "key", key },
                                   { "parts", QJsonArray() } };
    }
    const QString partBase = initiate.toString() + QLatin1Char('/') + checkpoint.value(QStringLiteral("id")).toString();
    QJsonArray parts = checkpoint.value(QStringLiteral("parts")).toArray();
    int done = int(parts.size());

    // Parts are read here in order, then sealed and sent by up to PartsInFlight threads; the checkpoint records them
    // in order, so that it always names parts 1 to n without a gap.
    QThreadPool senders;
    senders.setMaxThreadCount(PartsInFlight);
    std::deque<QFuture<SentPart>> sending;
    QString failure;
    FailureKind failureKind = FailureKind::Retryable;
    bool stopped = false;
    QList<QByteArray> spare;
    // Saved beside the reading: each save waits for the disk.
    CheckpointWriter checkpoints([&checkpointPath](const QJsonObject& state) { saveCheckpoint(checkpointPath, state); });
    const auto settleOldest = [&] {
        SentPart sent = finished(sending.front());
        sending.pop_front();
        spare += std::move(sent.frames);
        if (!failure.isEmpty() || stopped)
            return;
        if (!sent.sealed) {
            failure = QStringLiteral("文件加密读取失败");
            return;
        }
        // Once cancelled, nothing more is recorded: the run ends between parts, as far as the checkpoint knows.
        if (cancelled(cancel)) {
            stopped = true;
            return;
        }
        if (sent.etag.isEmpty()) {
            failure = QStringLiteral("中转分块上传失败，可重试续传");
            return;
        }
        ++done;
        parts.append(QJsonObject { { "etag", sent.etag }, { "partNumber", done } });
        checkpoint.insert(QStringLiteral("parts"), parts);
        checkpoints.offer(checkpoint);
        progress(std::min(qint64(done) * cloudPartPayload, file.size), QStringLiteral("中转上传中"));
    };
    for (int next = done; next < partCount && failure.isEmpty() && !stopped;) {
        if (cancelled(cancel)) {
            stopped = true;
            break;
        }
        if (!file.unchanged()) {
            failure = QStringLiteral("源文件已改变，已停止传输");
            failureKind = FailureKind::Final;
            break;
        }
        const qint64 offset = qint64(next) * cloudPartPayload;
        if (source->pos() != offset && !source->seek(offset)) {
            failure = QStringLiteral("文件加密读取失败");
            break;
        }
        QList<QByteArray> frames = readPart(*source, file, offset, spare);
        if (frames.isEmpty()) {
            // A source rewritten under the reader (its old size and time put back) ends the task, as above.
            const bool changed = !file.unchanged();
            failure = changed ? QStringLiteral("源文件已改变，已停止传输") : QStringLiteral("文件加密读取失败");
            failureKind = changed ? FailureKind::Final : FailureKind::Retryable;
            break;
        }
        ++next;
        // Moved into the call: QtConcurrent::run hands its stored arguments on as copies, and sealing a shared
        // frame in place would copy it.
        sending.push_back(QtConcurrent::run(
            &senders, [=, &file, url = QUrl(partBase + QLatin1Char('/') + QString::number(next)),
                       frames = std::move(frames)]() mutable {
                return sendPart(url, token, file.secret, file.id, offset, std::move(frames), cancel, allowLoopbackHttp,
                                timing);
            }));
        if (int(sending.size()) >= PartsInFlight)
            settleOldest();
    }
    while (!sending.empty())
        settleOldest();
    if (stopped)
        return Result::failure(QStringLiteral("已暂停或取消"), FailureKind::Cancelled);
    if (!failure.isEmpty())
        return Result::failure(failure, failureKind);
    // Stopped after the last part went up: a cancel all the same, never a failure to retry.
    if (cancelled(cancel))
        return Result::failure(QStringLiteral("已暂停或取消"), FailureKind::Cancelled);

    const QByteArray completion = QJsonDocument(QJsonObject { { "cacheControl", "private, no-store" },
                                                              { "mimeType", "application/octet-stream" },
                                                              { "parts", parts } })
                                      .toJson(QJsonDocument::Compact);
    const HttpResult finished =
        requestWithRetry(context, "POST", objectStoreRequest(QUrl(partBase), token, false), completion, cancel);
    if (!finished.ok || !confirmsStoredKey(finished.body, key))
        return failed(QStringLiteral("中转保存确认失败，请重试"));
    checkpoints.flush();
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
        return Result::failure(error.isEmpty() ? QStringLiteral("无法创建接收文件") : error, target.errorKind());
    }
    if (offset == file.size && file.size > 0)
        return target.finish();

    QNetworkAccessManager manager;
    const HttpContext context { &manager, cancel, allowLoopbackHttp, timing.idleLimitMs, timing.idleClock };
    QString pending = QStringLiteral("中转下载失败，可重试续传");
    // Until a store answers a range with the whole object: then one request from the frame reached, as it allows.
    bool byRanges = true;
    for (int attempt = 0; attempt < 3 && !cancelled(cancel); ++attempt) {
        if (byRanges && objectFrames(file.size) - offset / chunkSize > FramesPerRange) {
            const RangesEnd end =
                receiveRanges(file, objectUrl, target, offset, cancel, progress, allowLoopbackHttp, timing);
            if (end.complete) {
                progress(offset, QStringLiteral("正在校验"));
                return target.finish();
            }
            if (!end.writeError.isEmpty())
                pending = end.writeError;
            byRanges = !end.rangeIgnored;
            if (offset >= file.size)
                break;
            continue;
        }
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
    if (cancelled(cancel))
        return Result::failure(QStringLiteral("已暂停或取消"), FailureKind::Cancelled);
    // A payload that failed a check ends the task; anything else resumes with the next run.
    return Result::failure(pending, target.error().isEmpty() ? FailureKind::Retryable : target.errorKind());
}

}  // namespace zoravi::transfer
