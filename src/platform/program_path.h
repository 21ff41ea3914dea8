// Where the running executable lives (read from /proc/self/exe), for finding the program's own data folders.
#pragma once

#include <QString>

namespace zoravi::platform {

// Absolute path of the running executable; empty when it cannot be read.
QString executablePath();

// Folder of the running executable; empty when it cannot be read.
QString programFolder();

}  // namespace zoravi::platform
