/*
 * Divides by 1024 until the value fits its unit, then cuts the decimals: 1,048,575 bytes are
 * 1023.999 KB and read "1023 KB", where rounding would give "1024 KB".
 */
#include "folders/byte_size.h"

#include <cmath>

namespace zoravi {

QString formatByteSize(unsigned long long bytes)
{
    static const char* const units[] = { "B", "KB", "MB", "GB", "TB", "PB" };
    double value = double(bytes);
    int unit = 0;
    while (value >= 1024 && unit < 5) {
        value /= 1024;
        ++unit;
    }
    int decimals = value >= 100 ? 0 : value >= 10 ? 1 : 2;
    if (unit == 5 && value >= 1024)
        decimals = 0;
    const double scale = std::pow(10.0, decimals);
    const double shown = std::trunc(value * scale) / scale;
    return QStringLiteral("%1 %2").arg(shown, 0, 'f', decimals).arg(QLatin1String(units[unit]));
}

}  // namespace zoravi
