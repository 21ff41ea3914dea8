// The reason a system call failed, told in the program's language by kind (no access, not there, disk full, ...),
// so that a message for the user never carries the system's own English text.
#pragma once

#include <QString>

namespace zoravi::platform {

// The Chinese reason for an errno value; unknown values read "系统错误 <number>".
QString systemErrorText(int code);

}  // namespace zoravi::platform
