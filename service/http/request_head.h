// Reads a request head from the bytes a client sent, before libmicrohttpd parses them: where the head and the body
// it announces end, and whether the head holds what the library would hide from the front (a NUL cuts a value) or
// answer twice (a Content-Length that is not one number).
#pragma once

#include <QByteArrayView>
#include <QtGlobal>

namespace zoravi::service {

struct RequestHead {
    enum class Kind { Incomplete, Readable, Refused };
    Kind kind = Kind::Incomplete;
    // Readable: the offset just past the head's empty line, and the body's length by Content-Length (0 without
    // one; -1 for a Transfer-Encoding, whose end the head does not tell).
    qsizetype end = 0;
    qint64 bodyLength = 0;
    // Refused: the status to answer (400, or 431 for a head longer than maxBytes).
    int status = 0;
};

// The head at the start of `bytes` (empty lines before it skipped, as the library does), read up to maxBytes.
RequestHead readRequestHead(QByteArrayView bytes, qsizetype maxBytes);

// A Content-Length of digits alone (no sign, list or blank), or -1.
qint64 contentLengthValue(QByteArrayView text);

}  // namespace zoravi::service
