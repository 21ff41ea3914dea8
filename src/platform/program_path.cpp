#include "platform/program_path.h"

#include <QFile>
#include <QFileInfo>

#include <climits>
#include <unistd.h>

namespace zoravi::platform {

QString executablePath()
{
    // A result that fills the whole buffer may be truncated, so it counts as unreadable.
    char buffer[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    if (length <= 0 || length >= ssize_t(sizeof buffer))
        return QString();
    return QFile::decodeName(QByteArray(buffer, int(length)));
}

QString programFolder()
{
    const QString path = executablePath();
    return path.isEmpty() ? QString() : QFileInfo(path).absolutePath();
}

}  // namespace zoravi::platform
