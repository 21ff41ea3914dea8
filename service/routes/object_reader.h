// The bytes of a stored object from a start offset on, read across the part files that hold it, as a
// random-access device, and their streaming into a response: a MiB at a time as the connection takes them.
#pragma once

#include <QFile>
#include <QHttpServerResponder>
#include <QIODevice>
#include <QList>
#include <QPointer>

#include <memory>

class QSocketNotifier;
class QTcpSocket;

namespace zoravi::service {

struct ObjectPiece {
    QString path;
    qint64 size = 0;
};

class ObjectReader : public QIODevice {
    Q_OBJECT

public:
    // The object is the pieces back to back; the device shows length bytes of it from start on (clamped to it).
    ObjectReader(QList<ObjectPiece> pieces, qint64 start, qint64 length, QObject* parent = nullptr);

    bool isSequential() const override { return false; }
    qint64 size() const override;

    // Sends up to maxBytes from the current position straight from the part files into a non-blocking socket
    // (sendfile) and moves on by as many: the bytes sent, 0 when the socket takes nothing now, -1 on a failure (the
    // connection is to end then).
    qint64 sendTo(int socket, qint64 maxBytes);

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    // Opens the piece that holds the object's byte at; the offset within it and the bytes left of it and of the
    // range from there, or false.
    bool pieceAt(qint64 at, qint64* within, qint64* left);

    QList<ObjectPiece> m_pieces;
    qint64 m_start;
    qint64 m_end = 0;
    QFile m_file;
    int m_open = -1;
};

// Writes the status line and headers (with Content-Length) and then the reader's bytes into the response's
// connection. On plain TCP the body goes from the files into the socket by sendfile as the socket takes it (no copy
// through the process); otherwise it is written no more than a few MiB ahead of what the connection has sent. Qt's
// own device responder writes in pieces of 512 bytes. Lives on the connection; a connection that goes away ends it.
class ObjectStreamer : public QObject {
    Q_OBJECT

public:
    static void start(QHttpServerResponder&& responder, QHttpServerResponder::StatusCode status,
                      const QList<std::pair<QByteArray, QByteArray>>& headers, std::unique_ptr<ObjectReader> reader);

private:
    ObjectStreamer(QHttpServerResponder&& responder, std::unique_ptr<ObjectReader> reader);
    void pump();
    void pumpDirect();
    void finish();

    QHttpServerResponder m_responder;
    QPointer<QTcpSocket> m_socket;
    std::unique_ptr<ObjectReader> m_reader;
    qint64 m_left = 0;
    bool m_direct = false;
    bool m_headEnded = false;
    // Write readiness of the socket's descriptor while the body goes by sendfile.
    QSocketNotifier* m_writable = nullptr;
};

}  // namespace zoravi::service
