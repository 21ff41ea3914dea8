// The relay link's reading of the relay's queue messages after its ticket line, over a real loopback connection:
// the bytes are what the relay sends before it closes, and the reader must admit exactly on "OK\n" after any
// number of "WA\n" and "WG\n" (each reported with its text), and give up on anything else.
#include "fuzz_driver.h"

#include "transfer/link/relay_queue.h"

#include <QTcpServer>
#include <QTcpSocket>

#include <atomic>
#include <cstdlib>
#include <memory>

using namespace zoravi;

ZORAVI_FUZZ_SEEDS(relay_admission)
{
    return { QByteArray("OK\n"), QByteArray("WA\nWG\nWA\nOK\nPIPE"), QByteArray("WG\nWG"), QByteArray("WA\nXX\nOK\n"),
             QByteArray("ok\n") };
}

ZORAVI_FUZZ_TARGET(relay_admission)(const std::uint8_t* data, std::size_t size)
{
    static QTcpServer* relayStandIn = [] {
        auto* server = new QTcpServer;
        return server->listen(QHostAddress::LocalHost, 0) ? server : nullptr;
    }();
    if (!relayStandIn)
        std::abort();
    // More than the socket buffers hold would wait on a reader that is not reading yet.
    if (size > 64 * 1024)
        return 0;
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));

    // What the reader must make of the bytes, three at a time.
    QStringList expectedTexts;
    bool expectedAdmitted = false;
    for (qsizetype at = 0; at + 3 <= bytes.size(); at += 3) {
        const QByteArray message = bytes.mid(at, 3);
        if (message == "OK\n") {
            expectedAdmitted = true;
            break;
        }
        if (message == "WA\n")
            expectedTexts << transfer::relayAccountFullText();
        else if (message == "WG\n")
            expectedTexts << transfer::relayBusyText();
        else
            break;
    }

    QTcpSocket client;
    client.connectToHost(relayStandIn->serverAddress(), relayStandIn->serverPort());
    if (!client.waitForConnected(10000) || !relayStandIn->waitForNewConnection(10000))
        std::abort();
    std::unique_ptr<QTcpSocket> relay(relayStandIn->nextPendingConnection());
    relay->write(bytes);
    while (relay->bytesToWrite() > 0 && relay->waitForBytesWritten(10000)) {
    }
    relay->disconnectFromHost();

    QStringList texts;
    const auto cancel = std::make_shared<std::atomic<bool>>(false);
    const auto progress = [&texts](long long bytesMoved, const QString& text) {
        if (bytesMoved != 0)
            std::abort();
        texts << text;
    };
    const bool admitted = transfer::waitRelayAdmission(client, cancel, progress);
    if (admitted != expectedAdmitted || texts != expectedTexts)
        std::abort();
    return 0;
}
