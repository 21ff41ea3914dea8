// The MD5 that object-store parts carry in "Content-MD5": OpenSSL's, which keeps pace with the line where Qt's own
// does not.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

namespace zoravi::platform {

// The digest of bytes in lower-case hex; empty if OpenSSL fails.
QByteArray md5Hex(QByteArrayView bytes);
// The same for pieces taken back to back.
QByteArray md5Hex(const QList<QByteArray>& pieces);

}  // namespace zoravi::platform
