// The sender's two entry points for payloads of every kind: the byte source of a prepared File, chosen by its name
// suffix (single-file stream, folder second or first version, plain file), and the preparation of a folder.
#pragma once

#include "transfer/payload/file.h"
#include "transfer/payload/folder2_index.h"

#include <QIODevice>

#include <memory>

namespace zoravi::transfer {

// An open device at position 0 whose size is the File's size, or null. While the source is unchanged, a seek to
// 0 .. size succeeds and a read of n bytes gives n unless the end comes first; a failed seek or a short or failed
// read means the source changed, became unreadable or the run was cancelled.
std::unique_ptr<QIODevice> openSource(const File& file, const CancelFlag& cancel);

// Folders are always prepared in the second version.
File prepareFolder(const QString& path, const QString& id, qint64 userId, const CancelFlag& cancel,
                   const folder2::Progress& progress);

}  // namespace zoravi::transfer
