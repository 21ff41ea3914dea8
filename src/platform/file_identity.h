// What identifies one version of a file or folder: kind, size, times and inode (statx, following links). A cached
// result made from a file stays valid only while this identity is unchanged.
#pragma once

#include <QString>

#include <optional>

namespace zoravi::platform {

struct FileIdentity {
    bool directory = false;
    bool regularFile = false;
    unsigned long long size = 0;
    long long modifiedNs = 0;  // last write
    long long bornNs = 0;      // creation, 0 where the file system does not record it
    unsigned long long inode = 0;
    unsigned long long device = 0;
};

// nullopt when the path cannot be examined (missing, no permission to traverse).
std::optional<FileIdentity> fileIdentity(const QString& path);

}  // namespace zoravi::platform
