// The confirmed-missing test of a path and its long native form. A path counts as missing only when the file
// system says it is not there while the mount that held it still answers: files on an unplugged drive, an
// unmounted file system or a network share stay "present".
#pragma once

#include <QString>

namespace zoravi {

// True when the path is confirmed gone. Blocking (file-system calls, never on a network mount); pool threads only.
bool isPathMissing(const QString& path);

// The form under which paths are handed to the system: on Linux the plain cleaned absolute path.
QString longPathForm(const QString& path);

}  // namespace zoravi
