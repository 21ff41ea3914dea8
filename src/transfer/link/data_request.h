// The data request of the peer wire protocol (68 bytes: task id, resume offset, a sealed empty message) and the
// 28-byte ready answer of a version 2 request; built by receivers, checked by the serving side.
#pragma once

#include "transfer/payload/file.h"

#include <QByteArray>
#include <QString>

namespace zoravi::transfer {

inline constexpr qsizetype requestSize = 68;
inline constexpr qsizetype readySize = 28;

// "request:" + id (Latin-1) + offset as 8 bytes big-endian.
QByteArray requestContext(const QString& id, quint64 offset);
// "ready:" + the request context (never with ":v2").
QByteArray readyContext(const QString& id, quint64 offset);

// The request for file from offset, version 2 when asked; empty when sealing fails or the id is not 32 bytes.
QByteArray buildRequest(const File& file, qint64 offset, bool version2);
// The ready answer to a version 2 request; empty when sealing fails.
QByteArray buildReady(const File& file, qint64 offset);
// True when 28 bytes are the ready answer of file's request from offset.
bool checkReady(const File& file, qint64 offset, const QByteArray& answer);

struct RequestCheck {
    bool ok = false;
    QString message;  // the refusal text when not ok
    qint64 offset = 0;
    bool version2 = false;
    QByteArray nonce;  // of the sealed part, once it opened
};

// The serving side's checks of a request as read, in order: sizes and id ("传输身份不匹配"), the offset against the
// File size ("续传位置无效"), then the seal under version 1 or 2 ("传输授权校验失败").
RequestCheck checkRequest(const File& file, const QByteArray& request);

}  // namespace zoravi::transfer
