// The object-store fallback: the sender uploads the sealed payload as one object in parts of 8 chunk frames with
// a resumable multipart upload and a checkpoint file; the receiver downloads it with ranged requests from the
// frame where it stopped and opens it frame by frame into its receive target. Both block the calling worker.
#pragma once

#include "transfer/link/link_endpoints.h"
#include "transfer/link/request_serving.h"
#include "transfer/link/socket_request.h"
#include "transfer/link/store_request.h"
#include "transfer/payload/file.h"

#include <QByteArrayView>
#include <QJsonObject>
#include <QList>
#include <QUrl>

#include <functional>

namespace zoravi::transfer {

inline constexpr qint64 cloudPartPayload = 8 * 1048576;
inline constexpr int cloudMaxParts = 10000;
inline constexpr qint64 cloudMaxPayload = cloudPartPayload * cloudMaxParts;
inline constexpr qint64 cloudCheckpointMaxBytes = 2097152;

// Limits a test may shorten; the defaults are the program's.
struct CloudTiming {
    int idleLimitMs = storeIdleLimitMs;
    std::function<qint64()> now;  // seconds since 1970; empty: the system clock
    IdleClock idleClock = {};     // the idle limit is measured on it; empty: monotonic
};

class ReceiveTarget;

// The upload checkpoint file: the stored upload of key, or an empty object when the file is missing, 2 MiB or
// larger, not a JSON object, made for another key, without a part list or expiring within 59 seconds of now, or
// when its upload id or a part (etag, number in order from 1) would not pass as a fresh reply of the store.
QJsonObject readUploadCheckpoint(const QString& path, const QString& key, qint64 now);

// Opens the frames of a downloaded object as its pieces arrive and writes their data into the target, from the
// payload offset it starts at. take() answers whether to go on; done() once the last frame was written.
class CloudFrameReader {
public:
    CloudFrameReader(const File& file, ReceiveTarget& target, qint64 offset, const LinkProgress& progress);

    bool take(const QByteArray& piece);
    bool done() const { return m_done; }
    qint64 offset() const { return m_offset; }
    // Bytes received and not yet a whole frame (after done(): bytes after the last frame).
    qsizetype buffered() const { return m_buffer.size(); }
    // The target's failure text when a write failed; empty otherwise.
    QString writeError() const { return m_writeError; }

private:
    const File& m_file;
    ReceiveTarget& m_target;
    qint64 m_offset;
    LinkProgress m_progress;
    QByteArray m_buffer;
    bool m_done = false;
    QString m_writeError;
};

// One range of an object-store download, frames [firstFrame, firstFrame + frameCount) of file: the body is read into
// the frame being filled, each frame opened in place as soon as it is whole. Frame buffers of earlier ranges are
// filled again (spare, wiped). take() and took() are false once a frame fails to open; room() is empty once the
// range is whole or has failed, so bytes after the range fail the request.
class CloudRangeReader : public ReplyBody {
public:
    CloudRangeReader(const File& file, qint64 firstFrame, qint64 frameCount, QList<QByteArray> spare = {});
    ~CloudRangeReader() override;
    CloudRangeReader(const CloudRangeReader&) = delete;
    CloudRangeReader& operator=(const CloudRangeReader&) = delete;

    // Copies piece into the frames.
    bool take(QByteArrayView piece);
    std::span<char> room() override;
    bool took(qsizetype count) override;
    // Every frame of the range arrived and opened, and nothing else came.
    bool whole() const;
    qint64 offset() const { return m_offset; }
    // The opened frames, and each one's data inside its frame.
    QList<QByteArray> frames;
    QList<QByteArrayView> blocks;

private:
    const File& m_file;
    qint64 m_offset;
    qint64 m_end;
    QList<QByteArray> m_spare;
    QByteArray m_frame;
    qsizetype m_filled = 0;
    bool m_failed = false;
};

// The upload host rule: http to 127.0.0.1 when allowed, else https, a host ending with the store's suffix (which
// starts with a dot), no path and no user information.
bool isAcceptableUploadHost(const QUrl& url, bool allowLoopbackHttp, const QString& suffix = uploadHostSuffix());

// Number of upload parts for a payload size (1 for an empty payload).
int cloudPartCount(qint64 size);

// "<upload_host>/buckets/<bucket, percent-encoded>/objects/<key, base64url with padding>/uploads".
QUrl cloudInitiateUrl(const QString& uploadHost, const QString& bucket, const QString& key);

Result sendCloud(const File& file, const QJsonObject& grant, const QString& checkpointPath, const CancelFlag& cancel,
                 const LinkProgress& progress, bool allowLoopbackHttp, const CloudTiming& timing = {});

Result receiveCloud(const File& file, const QUrl& objectUrl, const QString& receiveFolder, const CancelFlag& cancel,
                    const LinkProgress& progress, bool allowLoopbackHttp, const CloudTiming& timing = {});

}  // namespace zoravi::transfer
