// Whether two paths reach one directory entry. On a case-insensitive volume (vfat, exfat, ntfs3 mounted that way)
// "a.png" and "A.png" are two spellings of one name, and a rename from one to the other is refused as if the
// target were another file.
#pragma once

#include <QString>

namespace zoravi::platform {

// The same file (device and inode, a final symbolic link not followed) reached by both paths, and nothing else
// links to it: a folder, or a file with one link. A second hard link is another entry and never counts.
bool isSameEntry(const QString& first, const QString& second);

}  // namespace zoravi::platform
