// A listening stand-in for a sending computer on 127.0.0.1: every accepted connection is handed, with the first 68
// bytes it sent, to a script that runs on the server's own thread (where its sockets live). Scripts build the
// answers with the real sealing functions, so they can also answer wrongly, stall or break off on purpose.
#pragma once

#include "transfer/payload/file.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QMutex>
#include <QTcpSocket>

#include <atomic>
#include <functional>
#include <thread>

namespace zoravi::test {

class ScriptedSender {
public:
    // request: the first 68 bytes (empty when they did not come within two seconds); stop: set at destruction.
    using Script = std::function<void(QTcpSocket& connection, const QByteArray& request,
                                      const std::atomic<bool>& stop)>;

    explicit ScriptedSender(Script script);
    ~ScriptedSender();
    ScriptedSender(const ScriptedSender&) = delete;
    ScriptedSender& operator=(const ScriptedSender&) = delete;

    quint16 port() const { return m_port; }
    QJsonObject endpoint() const;
    int connections() const { return m_connections.load(); }
    // Resume offsets of the well-formed requests received so far, in order.
    QList<qint64> requestedOffsets() const;

private:
    void run(Script script);

    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0};
    quint16 m_port = 0;
    mutable QMutex m_mutex;
    QList<qint64> m_offsets;
};

// Scripts.
// Checks the request against the File and answers like a sender: ready (version 2), then frames from the requested
// offset up to `frameLimit` frames per connection (-1: all), then closes. tamperFrame >= 0 flips a bit in that
// frame (counted per connection).
ScriptedSender::Script servePayload(const transfer::File& file, const QByteArray& payload, int frameLimit = -1,
                                    int tamperFrame = -1);
// Accepts and says nothing until stopped.
ScriptedSender::Script staySilent();
// Answers ready correctly, then sends nothing until stopped.
ScriptedSender::Script silentAfterReady(const transfer::File& file);
// Answers with 28 bytes that do not open.
ScriptedSender::Script wrongReady();

}  // namespace zoravi::test
