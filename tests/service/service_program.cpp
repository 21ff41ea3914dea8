#include "service_program.h"

#include <QTcpServer>

namespace zoravi::test {

// The build's absolute paths reach this object only, so the test objects stay alike between checkouts.
QString serviceProgram()
{
    return QStringLiteral(ZORAVI_SERVICE_BINARY);
}

QString checkoutFile(const QString& path)
{
    return QStringLiteral(ZORAVI_SOURCE_DIR "/") + path;
}

quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

}  // namespace zoravi::test
