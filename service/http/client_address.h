// Which client a request comes from, for shares and the slowing of failed sign-ins: the peer, or the client a
// trusted proxy names.
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QString>

namespace zoravi::service {

// The client a request comes from: the peer, or, when the peer is one of the trusted proxies, the address that
// proxy names in X-Real-IP (it replaces whatever the client sent there). A header that is not an address leaves the
// peer.
QString clientAddress(const QHostAddress& peer, const QByteArray& realIp, const QList<QHostAddress>& trustedProxies);

}  // namespace zoravi::service
