// The receiving side of a single-file stream: checks the header against the File before any body byte, writes
// the body into a part file with a running SHA-256, saves a checkpoint every second or 32 MiB so that a stopped
// transfer resumes, compares the footer and finally moves the file under a free name.
#pragma once

#include "platform/running_sha256.h"
#include "transfer/payload/checkpoint_interval.h"
#include "transfer/payload/file.h"
#include "transfer/payload/path_guard.h"
#include "transfer/payload/write_behind.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>

namespace zoravi::transfer::stream {

class Writer {
public:
    Writer(const File& file, const QString& receiveFolder, const CancelFlag& cancel);
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    bool open(qint64& offset);
    bool write(const QByteArray& chunk);
    Result finish();
    bool saveCheckpoint(bool force);
    const QString& error() const { return m_error; }
    FailureKind errorKind() const { return m_errorKind; }

    // Checkpoint throttle; tests shorten the time to checkpoint at every chunk.
    void setCheckpointInterval(qint64 milliseconds, qint64 bytes);

private:
    bool restore(const QJsonObject& checkpoint);
    // The record names a saved file whose content is the whole verified body: the transfer is complete.
    bool adoptSaved(const QJsonObject& checkpoint);
    // Removes a part and record that do not agree and fails for a fresh start, keeping the reason.
    bool dropPartial(const QString& reason);
    bool checkHeader(const QByteArray& block, QString& name, qint64& bodySize) const;
    bool acceptHeader();
    // Replaces the checkpoint file with the current state (the part's bytes must already be on the disk).
    bool writeCheckpoint();
    // Reads the buffered length field into the whole header length; false when it cannot be valid.
    bool headerLengthFits(qint64& needed) const;
    bool fail(const QString& message, FailureKind kind = FailureKind::Retryable);

    File m_file;
    QString m_receiveFolder;
    QString m_partPath;
    QString m_checkpointPath;
    QString m_name;
    // The name the verified file is saved under, from the moment before it moves.
    QString m_savedName;
    QString m_error;
    FailureKind m_errorKind = FailureKind::Retryable;
    CancelFlag m_cancel;
    QByteArray m_header;
    QByteArray m_footer;
    QFile m_part;
    PathGuard m_guard;
    platform::RunningSha256 m_sha;
    WriteBehind m_writeBehind;
    QElapsedTimer m_sinceCheckpoint;
    qint64 m_written = 0;
    qint64 m_bodySize = 0;
    qint64 m_savedOffset = 0;
    qint64 m_checkpointMs = checkpointInterval().milliseconds;
    qint64 m_checkpointBytes = checkpointInterval().bytes;
    bool m_headerVerified = false;
    bool m_good = true;
    bool m_opened = false;
    bool m_finished = false;
};

// Deletes the checkpoint of a task and what an interrupted replacement of it left; true when it is absent or was
// deleted.
bool removeCheckpoint(const QString& receiveFolder, const QString& id);

}  // namespace zoravi::transfer::stream
