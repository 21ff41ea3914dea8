// The receiving side's one entry point for the bytes of a transfer: picks the payload writer by the File's name
// suffix (or writes a resumable plain ".part" file itself), says where to resume, takes the chunks in order and
// finally verifies and saves the payload.
#pragma once

#include "transfer/payload/file.h"
#include "transfer/payload/path_guard.h"
#include "transfer/payload/write_behind.h"

#include <QFile>

#include <memory>

namespace zoravi::transfer {

namespace stream {
class Writer;
}
namespace folder2 {
class Writer;
}
class FolderWriter;

class ReceiveTarget {
public:
    ReceiveTarget(const File& file, const QString& receiveFolder, const CancelFlag& cancel);
    ~ReceiveTarget();
    ReceiveTarget(const ReceiveTarget&) = delete;
    ReceiveTarget& operator=(const ReceiveTarget&) = delete;

    // Where the transfer goes on. Partial data that disagrees with its resume record is dropped, and the
    // transfer starts again from 0 (startedAfresh tells).
    bool resumeOffset(qint64& offset);
    bool startedAfresh() const { return m_startedAfresh; }
    bool write(const QByteArray& chunk);
    Result finish();
    // The active writer's failure text; empty for a plain file.
    QString error() const;
    // What the active writer's failure means for the task; Retryable for a plain file.
    FailureKind errorKind() const;

private:
    enum class Kind { Plain, Stream, Folder2, Folder };

    bool openPartial(qint64& offset);
    void createWriter();
    bool openWriter(qint64& offset);

    File m_file;
    QString m_receiveFolder;
    CancelFlag m_cancel;
    Kind m_kind = Kind::Plain;
    bool m_startedAfresh = false;
    QFile m_part;
    PathGuard m_guard;
    WriteBehind m_writeBehind;
    std::unique_ptr<stream::Writer> m_streamWriter;
    std::unique_ptr<FolderWriter> m_folderWriter;
    std::unique_ptr<folder2::Writer> m_folder2Writer;
};

}  // namespace zoravi::transfer
