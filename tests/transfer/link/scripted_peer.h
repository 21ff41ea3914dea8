// A TCP connection on 127.0.0.1 whose far end is driven by a script on a thread of its own (its socket is created
// there), while the test thread uses the near end with blocking calls.
#pragma once

#include <QTcpServer>
#include <QTcpSocket>

#include <functional>
#include <memory>
#include <thread>

namespace zoravi::test {

class ScriptedPeer {
public:
    using Script = std::function<void(QTcpSocket& peer)>;

    explicit ScriptedPeer(Script script);
    ~ScriptedPeer();  // waits for the script to end
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    // The near end, owned by the test thread; null when the connection could not be made.
    QTcpSocket* near() const { return m_near.get(); }
    void join();

private:
    QTcpServer m_server;
    std::unique_ptr<QTcpSocket> m_near;
    std::thread m_thread;
};

}  // namespace zoravi::test
