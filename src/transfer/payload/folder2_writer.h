// The receiving side of a folder2 payload: parses the stream as it arrives in chunks of any size, rebuilds the
// tree inside the task's partial folder, checks every file against the digest that follows it, journals every
// created entry and checkpoints so that an interrupted transfer resumes, and finally moves the finished tree into
// the receive folder under a free name. Bodies and journal records are written unsynced and made durable together
// at each checkpoint (group commit); a resume removes whatever the journal of the last checkpoint does not claim.
// A timed checkpoint commits on a background thread while the next group is written: it snapshots the state,
// syncs the file system and only then writes the snapshot as the new claim. Forced checkpoints wait for it.
#pragma once

#include "platform/running_sha256.h"
#include "platform/unique_fd.h"
#include "transfer/payload/checkpoint_interval.h"
#include "transfer/payload/file.h"
#include "transfer/payload/folder2_index.h"
#include "transfer/payload/path_guard.h"

#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QJsonObject>
#include <QSet>

#include <functional>
#include <future>

namespace zoravi::transfer {

// The partial folder's "state2.json".
using Folder2Checkpoint = QJsonObject;

namespace folder2 {

class Writer {
public:
    Writer(const File& file, const QString& receiveFolder, const CancelFlag& cancel);
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    bool open(qint64& offset);
    bool write(const QByteArray& chunk);
    Result finish();
    const QString& error() const { return m_error; }
    FailureKind errorKind() const { return m_errorKind; }

    bool saveCheckpoint(bool force);
    // Checkpoint throttle; tests shorten it to checkpoint after every chunk.
    void setCheckpointInterval(qint64 milliseconds, qint64 bytes);
    // Runs on the commit thread before each background sync; tests hold a commit there.
    void setBeforeBackgroundSync(std::function<void()> hook) { m_beforeSync = std::move(hook); }

private:
    bool fail(const QString& message, FailureKind kind = FailureKind::Retryable);
    // Checks the complete header block; problem names what is wrong with it.
    bool acceptHeader(QString& problem);
    bool beginEntry();
    bool finishFile();
    bool resume(qint64& offset);
    // The marker names a saved folder in place of the tree: the transfer is complete.
    bool adoptSaved();
    // Removes partial data that disagrees with its records and fails for a fresh start, keeping the reason.
    bool dropPartial(const QString& reason);
    // The partial folder's checkpoint and journal after the tree has moved; the marker stays.
    void removeRecords();
    bool rollBack(qint64 journalLength);
    bool restore(const Folder2Checkpoint& checkpoint);
    bool cutJournal(qint64 length);
    // The checkpoint as of now, compact JSON.
    QByteArray checkpointText() const;
    // Takes the outcome of the background commit: waits for it when `wait`, else only when it is done. False
    // (with the writer failed) when it failed.
    bool collectCommit(bool wait);
    // Removes from the tree every entry whose path the replayed journal does not claim.
    bool sweepUnclaimed(const QSet<QByteArray>& claimed);
    // Where the entry is saved in the tree.
    QString itemPath(const Entry& entry) const;
    // Remembers an entry saved under a cut name, to name both when another name is cut the same way.
    void noteSaved(const Entry& entry, const QString& saved);

    File m_file;
    QString m_receiveFolder;
    QString m_partial;
    QString m_tree;
    QString m_root;
    // The name the verified tree was saved under, found after a stop.
    QString m_savedName;
    QString m_error;
    FailureKind m_errorKind = FailureKind::Retryable;
    CancelFlag m_cancel;
    QByteArray m_header;
    QByteArray m_record;
    QByteArray m_footer;
    Entry m_entry;
    QFile m_journal;
    platform::UniqueFd m_current;
    PathGuard m_guard;
    PathGuard m_partialGuard;
    platform::RunningSha256 m_payloadSha;
    platform::RunningSha256 m_fileSha;
    // Saved path -> received path of the entries whose own name was cut.
    QHash<QString, QString> m_cutNames;
    QElapsedTimer m_sinceCheckpoint;
    qint64 m_offset = 0;
    qint64 m_count = 0;
    qint64 m_created = 0;
    qint64 m_savedOffset = 0;
    // The journal's length; the writer is its only writer.
    qint64 m_journalLength = 0;
    // The commit in flight: its error text, empty on success.
    std::future<QString> m_commit;
    std::function<void()> m_beforeSync;
    qint64 m_checkpointMs = checkpointInterval().milliseconds;
    qint64 m_checkpointBytes = checkpointInterval().bytes;
    bool m_headerDone = false;
    bool m_inBody = false;
    bool m_good = true;
    bool m_finished = false;
    bool m_opened = false;
};

}  // namespace folder2
}  // namespace zoravi::transfer
