/*
 * One thread does all the socket work: it accepts a connection, reads the request, notes its
 * offset, runs the script and closes, so a second connection waits until the script for the first
 * has returned. The functions at the end only build scripts, which run later on that thread and so
 * capture the file and payload by value. The stop flag ties the two sides together: the destructor
 * sets it and joins, and both the accept loop and the waiting scripts poll it.
 */
#include "scripted_sender.h"

#include "support/hang_guard.h"

#include "transfer/link/data_request.h"
#include "transfer/link/sealing.h"
#include "transfer/link/socket_io.h"

#include <QMutexLocker>
#include <QTcpServer>
#include <QtEndian>
#include <QThread>

#include <future>

namespace zoravi::test {

using namespace zoravi::transfer;

namespace {

// Waits in slices of 20 ms, so a stop is noticed soon even when the peer stays connected and sends
// nothing.
void waitForStop(QTcpSocket& connection, const std::atomic<bool>& stop)
{
    while (!stop.load() && connection.state() == QAbstractSocket::ConnectedState)
        connection.waitForReadyRead(20);
}

bool writeOut(QTcpSocket& connection, const QByteArray& bytes)
{
    return writeAll(connection, bytes, {}, zoravi::test::HangGuardMs);
}

}  // namespace

ScriptedSender::ScriptedSender(Script script)
{
    std::promise<quint16> listening;
    std::future<quint16> port = listening.get_future();
    // Started in the constructor body, once every member is initialised, because the thread uses
    // m_stop, m_mutex and m_offsets, which are declared after m_thread.
    m_thread = std::thread([this, script = std::move(script), &listening]() mutable {
        QTcpServer server;
        // Port 0 lets the system pick a free port. A failed listen still sets the promise, to 0,
        // since port.get() below would otherwise block.
        listening.set_value(server.listen(QHostAddress::LocalHost, 0) ? server.serverPort() : 0);
        while (!m_stop.load()) {
            if (!server.waitForNewConnection(20))
                continue;
            std::unique_ptr<QTcpSocket> connection(server.nextPendingConnection());
            if (!connection)
                continue;
            connection->setParent(nullptr);
            m_connections.fetch_add(1);
            QByteArray request;
            // A request cut short is cleared, so a script sees either all requestSize bytes or
            // none.
            if (!readExact(*connection, request, requestSize, {}, 2000))
                request.clear();
            if (request.size() == requestSize) {
                QMutexLocker lock(&m_mutex);
                // The offset is the big-endian number at byte 32, noted before the script runs, so
                // requests that the script then refuses are listed too.
                m_offsets.append(qint64(qFromBigEndian<quint64>(request.constData() + 32)));
            }
            script(*connection, request, m_stop);
            connection->disconnectFromHost();
            if (connection->state() != QAbstractSocket::UnconnectedState)
                connection->waitForDisconnected(500);
        }
    });
    m_port = port.get();
}

ScriptedSender::~ScriptedSender()
{
    m_stop.store(true);
    m_thread.join();
}

QJsonObject ScriptedSender::endpoint() const
{
    return {{QStringLiteral("host"), QStringLiteral("127.0.0.1")}, {QStringLiteral("port"), int(m_port)}};
}

QList<qint64> ScriptedSender::requestedOffsets() const
{
    QMutexLocker lock(&m_mutex);
    return m_offsets;
}

ScriptedSender::Script servePayload(const File& file, const QByteArray& payload, int frameLimit, int tamperFrame)
{
    return [file, payload, frameLimit, tamperFrame](QTcpSocket& connection, const QByteArray& request,
                                                    const std::atomic<bool>& stop) {
        const RequestCheck check = checkRequest(file, request);
        if (!check.ok)
            return;
        if (check.version2 && !writeOut(connection, buildReady(file, check.offset)))
            return;
        qint64 offset = check.offset;
        int frames = 0;
        // The loop body runs before the test, so an empty payload, or an offset already at the
        // end, still sends one frame with no data.
        do {
            // With frameLimit 2, frames 0 and 1 go out and the third pass returns, which closes
            // the connection mid-payload. A payload that ends exactly at the limit leaves the loop
            // normally and waits instead.
            if (stop.load() || (frameLimit >= 0 && frames >= frameLimit))
                return;
            const QByteArray data = payload.mid(offset, std::min<qint64>(payload.size() - offset, chunkSize));
            QByteArray frame = sealChunk(file.secret, file.id, offset, data);
            // Changed after sealing, so the frame keeps its length but no longer matches what was
            // sealed.
            if (frames == tamperFrame)
                frame[frame.size() - 1] = char(frame.at(frame.size() - 1) ^ 0x01);
            if (!writeOut(connection, frame))
                return;
            ++frames;
            offset += data.size();
        } while (offset < payload.size());
        waitForStop(connection, stop);  // the receiver closes once it has everything
    };
}

ScriptedSender::Script staySilent()
{
    return [](QTcpSocket& connection, const QByteArray&, const std::atomic<bool>& stop) {
        waitForStop(connection, stop);
    };
}

ScriptedSender::Script silentAfterReady(const File& file)
{
    return [file](QTcpSocket& connection, const QByteArray& request, const std::atomic<bool>& stop) {
        const RequestCheck check = checkRequest(file, request);
        if (check.ok && writeOut(connection, buildReady(file, check.offset)))
            waitForStop(connection, stop);
    };
}

ScriptedSender::Script wrongReady()
{
    return [](QTcpSocket& connection, const QByteArray& request, const std::atomic<bool>& stop) {
        if (request.isEmpty())
            return;
        writeOut(connection, QByteArray(readySize, 'r'));
        waitForStop(connection, stop);
    };
}

}  // namespace zoravi::test
