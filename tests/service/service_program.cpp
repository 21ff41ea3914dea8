#include "service_program.h"

#include "support/hang_guard.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>

#include <algorithm>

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

quint16 startServe(QProcess& process, const QStringList& arguments, QByteArray* output)
{
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(serviceProgram(), QStringList { "serve", "--listen", "127.0.0.1:0" } + arguments);
    // Written once the port is bound and listening, with the port the system gave.
    static const QRegularExpression listening(QStringLiteral("listening on 127\\.0\\.0\\.1:(\\d+),"));
    const QDeadlineTimer guard(HangGuardMs);
    QByteArray said;
    while (!guard.hasExpired()) {
        said += process.readAll();
        if (const QRegularExpressionMatch match = listening.match(QString::fromLocal8Bit(said)); match.hasMatch()) {
            *output = said;
            return quint16(match.captured(1).toUInt());
        }
        if (process.state() == QProcess::NotRunning)
            break;
        process.waitForReadyRead(int(std::max<qint64>(1, std::min<qint64>(guard.remainingTime(), 1000))));
    }
    *output = said + process.readAll();
    return 0;
}

}  // namespace zoravi::test
