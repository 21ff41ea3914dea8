/*
 * Joins two sockets through a listening server: the far one is made and scripted on a new thread,
 * the near one is accepted by the constructing thread.
 */
#include "scripted_peer.h"
#include "support/hang_guard.h"

namespace zoravi::test {

ScriptedPeer::ScriptedPeer(Script script)
{
    if (!m_server.listen(QHostAddress::LocalHost, 0))
        return;
    const quint16 port = m_server.serverPort();
    m_thread = std::thread([port, script = std::move(script)] {
        QTcpSocket peer;
        peer.connectToHost(QHostAddress::LocalHost, port);
        if (!peer.waitForConnected(zoravi::test::HangGuardMs))
            return;
        script(peer);
    });
    if (m_server.waitForNewConnection(zoravi::test::HangGuardMs)) {
        m_near.reset(m_server.nextPendingConnection());
        // The server is the accepted socket's parent and would delete it too, so m_near must
        // become its one owner.
        if (m_near)
            m_near->setParent(nullptr);
    }
}

ScriptedPeer::~ScriptedPeer()
{
    join();
}

void ScriptedPeer::join()
{
    if (m_thread.joinable())
        m_thread.join();
}

}  // namespace zoravi::test
