// The receiving side of a first-version folder payload: rebuilds the tree in "<id>.folder" of the receive folder's
// partial area, checks each file against the digest that follows it, saves a checkpoint after every chunk, resumes
// only after re-verifying what is on disk, and finally moves the tree into the receive folder under its own name.
// The name is recorded before the move and kept until task cleanup, so a stop at any point after it finds the saved
// folder; partial data that disagrees with its checkpoint is dropped for a fresh start.
#pragma once

#include "platform/directory_chain.h"
#include "platform/running_sha256.h"
#include "transfer/payload/file.h"
#include "transfer/payload/folder_index.h"
#include "transfer/payload/path_guard.h"

#include <QFile>
#include <QJsonObject>
#include <QVariantMap>

namespace zoravi::transfer {

class FolderWriter {
public:
    FolderWriter(const File& file, const QString& receiveFolder, const CancelFlag& cancel);
    ~FolderWriter();
    FolderWriter(const FolderWriter&) = delete;
    FolderWriter& operator=(const FolderWriter&) = delete;

    bool open(qint64& offset);
    bool write(const QByteArray& chunk);
    // Makes everything consumed so far durable, then records it; called after every successful write.
    bool saveState();
    Result finish();
    const QString& error() const { return m_error; }
    FailureKind errorKind() const { return m_errorKind; }

private:
    bool acceptHeader();
    bool openEntry(int entryNumber);
    bool verifyReceived(qint64 resumeOffset);
    // Resumes from the checkpoint; false (the writer failed) when the partial data does not match it.
    bool resume(const QJsonObject& checkpoint, qint64& offset);
    // The marker names a saved folder in place of the tree: the transfer is complete.
    bool adoptSaved();
    // Removes the partial data and fails for a fresh start, keeping the reason.
    bool dropPartial(const QString& reason);
    bool fail(const QString& message, FailureKind kind = FailureKind::Retryable);
    void closeCurrent();
    // The header length the buffered bytes announce (12 until the length field is complete); false when too big.
    bool neededHeaderLength(qint64& needed) const;
    bool createDirectory(const QString& relative);
    QString entryLocation(const FolderIndex::Entry& entry) const;

    File m_file;
    QString m_receiveFolder;
    QString m_partialRelative;
    QString m_treePath;
    // The name the verified tree was saved under.
    QString m_savedName;
    QString m_error;
    FailureKind m_errorKind = FailureKind::Retryable;
    CancelFlag m_cancel;
    QByteArray m_header;
    bool m_headerChanged = false;
    FolderIndex m_index;
    bool m_indexAccepted = false;
    platform::DirectoryChain m_receive;
    platform::DirectoryChain m_partial;
    PathGuard m_entryGuard;
    int m_currentEntry = -1;
    QFile m_current;
    platform::RunningSha256 m_hash;
    QByteArray m_digestBuffer;
    // Entry position in decimal -> hex digest, in the checkpoint's key order; a map keeps inserts cheap.
    QVariantMap m_digests;
    qint64 m_written = 0;
    bool m_opened = false;
    bool m_good = true;
};

}  // namespace zoravi::transfer
