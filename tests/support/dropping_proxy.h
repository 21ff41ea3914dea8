// A loopback TCP proxy in front of a real server for tests: passes each connection's bytes on both ways, and can
// lose the answer to a chosen request: once the server has answered it (so the server has done its work), the
// client's connection is cut without the answer.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QTcpServer>
#include <QUrl>

namespace zoravi::test {

class DroppingProxy : public QObject {
    Q_OBJECT

public:
    explicit DroppingProxy(quint16 targetPort, QObject* parent = nullptr);

    bool listen();
    QUrl baseUrl() const;
    // The answers to the next `count` requests whose request line starts with `requestLine` are lost.
    void loseAnswers(const QByteArray& requestLine, int count = 1);
    int answersLost() const { return m_lost; }

private:
    void onNewConnection();

    QTcpServer m_server;
    quint16 m_targetPort;
    QByteArray m_requestLine;
    int m_toLose = 0;
    int m_lost = 0;
};

}  // namespace zoravi::test
