// The relay's own certificate authority and server certificate, made with OpenSSL on first start in the data
// folder and reused afterwards. Clients trust the authority only through the grants the service hands out.
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QString>

namespace zoravi::service {

struct RelayCertificates {
    QByteArray caPem;          // the authority's certificate, what a grant's "ca_pem" carries
    QByteArray serverPem;      // the relay's certificate, issued by the authority for the relay's address
    QByteArray serverKeyPem;   // the relay's private key
};

// Loads the authority and server certificate from folder (made 0700 when missing), creating them when absent.
// The server certificate names address as its IP subject alternative name and is made anew when it names
// another address or ends within a month. Private keys are written 0600. False with error set on failure.
bool loadOrCreateRelayCertificates(const QString& folder, const QHostAddress& address, RelayCertificates& out,
                                   QString& error);

// A fresh authority and a server certificate issued by it, in memory (tests use it for a foreign authority).
bool makeRelayCertificates(const QHostAddress& address, RelayCertificates& out);

}  // namespace zoravi::service
