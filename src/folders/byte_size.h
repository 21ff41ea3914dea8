// Short byte-count texts of the drive cards ("465 GB", "13.9 GB"): three significant digits, cut, not rounded.
#pragma once

#include <QString>

namespace zoravi {

QString formatByteSize(unsigned long long bytes);

}  // namespace zoravi
