// The question asked before a whole folder chosen for sending goes out: the folder by name and place, and its size
// once it is counted off the GUI thread.
#pragma once

#include <QString>

#include <atomic>

class QWidget;

namespace zoravi::transfer {

struct FolderSize {
    qint64 files = 0;
    qint64 bytes = 0;
    // False when part of the tree could not be read, or the count was stopped.
    bool complete = true;
};

// The regular files below the folder and their bytes. Symbolic links are not followed and other mounts are not
// entered, as a folder walk does. Safe on any thread; returns soon after cancel is set.
FolderSize measureFolder(const QString& folder, const std::atomic_bool& cancel);

// "大小：2.50 GB，1234 个文件", with "至少" and a note when part of the tree could not be read.
QString folderSizeText(const FolderSize& size);

// Modal; true only when the user chose to send. The count stops when the question is answered.
bool confirmFolderSend(QWidget* parent, const QString& folder);

}  // namespace zoravi::transfer
