#include "support/resident_pages.h"

#include <QByteArray>
#include <QFile>

namespace zoravi::test {

qint64 residentKbOfMapping(const void* start)
{
    QFile smaps(QStringLiteral("/proc/self/smaps"));
    if (!smaps.open(QIODevice::ReadOnly | QIODevice::Text))
        return -1;
    const QByteArray prefix = QByteArray::number(quintptr(start), 16) + '-';
    bool inside = false;
    for (QByteArray line = smaps.readLine(); !line.isEmpty(); line = smaps.readLine()) {
        // A mapping's first line starts with its address range; its fields follow as "Name: value".
        if (!line.left(line.indexOf(' ')).endsWith(':'))
            inside = line.startsWith(prefix);
        else if (inside && line.startsWith("Rss:"))
            return line.mid(4).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

}  // namespace zoravi::test
