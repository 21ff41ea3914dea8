// The bytes of a stored object from a start offset on, read across the part files that hold it, as a
// random-access device: a response body that the HTTP front reads only as the connection takes it.
#pragma once

#include <QFile>
#include <QIODevice>
#include <QList>

#include <memory>

namespace zoravi::service {

struct ObjectPiece {
    QString path;
    qint64 size = 0;
};

class ObjectReader : public QIODevice {
    Q_OBJECT

public:
    // The object is the pieces back to back; the device shows length bytes of it from start on (clamped to it).
    // keep is held until the reader is gone: what keeps the pieces' files while they are read.
    ObjectReader(QList<ObjectPiece> pieces, qint64 start, qint64 length, std::shared_ptr<void> keep = {},
                 QObject* parent = nullptr);

    bool isSequential() const override { return false; }
    qint64 size() const override;

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    // Opens the piece that holds the object's byte at; the offset within it and the bytes left of it and of the
    // range from there, or false.
    bool pieceAt(qint64 at, qint64* within, qint64* left);

    // Released last, after the file is closed.
    std::shared_ptr<void> m_keep;
    QList<ObjectPiece> m_pieces;
    qint64 m_start;
    qint64 m_end = 0;
    QFile m_file;
    int m_open = -1;
};

}  // namespace zoravi::service
