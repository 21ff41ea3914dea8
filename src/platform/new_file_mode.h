// The permissions an ordinary new file of this process gets (0666 less the process's umask), for files that are
// made under a private mode first (temporary files) and then handed to the user under their final name.
#pragma once

#include <QFileDevice>

namespace zoravi::platform {

QFileDevice::Permissions newFilePermissions();

}  // namespace zoravi::platform
