// Whether a folder walk that starts at a root reaches a path, when the walk never crosses into another mount and
// never follows a symbolic link to a folder. On Linux other file systems (tmpfs, network shares, loop images) are
// mounted anywhere below "/", so lying under a root's path is not enough.
#pragma once

#include <QString>

namespace zoravi::platform {

// False when path is not root or below it, when a mount point of the current mount table lies between them (path
// itself included), or when path or a folder between them is a symbolic link. The mount test comes first and reads
// no file; the link test only asks the root's own file system (lstat), so a network share is never touched.
bool walkReaches(const QString& root, const QString& path);

}  // namespace zoravi::platform
