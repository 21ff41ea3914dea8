// The sending side of a first-version folder payload: a read-only, seekable device that yields the header block,
// then each file's bytes followed by their SHA-256, straight from the source folder, re-checking every file against
// the source record before its digest is released and the whole folder again at the end.
#pragma once

#include "platform/running_sha256.h"
#include "transfer/payload/file.h"
#include "transfer/payload/folder_index.h"
#include "transfer/payload/path_guard.h"

#include <QFile>
#include <QIODevice>

namespace zoravi::transfer {

class FolderInput : public QIODevice {
public:
    // Opens read-only and unbuffered when the source record matches the File and the folder is as recorded;
    // stays closed otherwise.
    FolderInput(const File& file, const CancelFlag& cancel);
    ~FolderInput() override;

    qint64 size() const override;
    bool seek(qint64 pos) override;

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char* data, qint64 maxSize) override;

private:
    bool verifySource() const;
    bool entryAsRecorded(const FolderIndex::Entry& entry) const;
    bool openEntry(int entry, qint64 skip);
    void forgetEntry();

    File m_file;
    FolderIndex m_index;
    CancelFlag m_cancel;
    QFile m_current;
    PathGuard m_guard;
    platform::EntryStatus m_opened;
    platform::RunningSha256 m_hash;
    qint64 m_position = 0;
    int m_currentEntry = -1;
    QByteArray m_digest;
};

}  // namespace zoravi::transfer
