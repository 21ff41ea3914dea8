// A certificate authority and a server certificate for 127.0.0.1 made at test time, so TLS stand-ins need no
// committed keys and a client under test trusts exactly this CA through its own QSslConfiguration.
#pragma once

#include <QSslCertificate>
#include <QSslKey>

namespace zoravi::test {

struct TestCertificates {
    QSslCertificate ca;
    QSslKey caKey;
    QSslCertificate server;  // subject CN 127.0.0.1, SAN IP 127.0.0.1 and DNS localhost, signed by ca
    QSslKey serverKey;

    bool isNull() const { return ca.isNull() || server.isNull() || serverKey.isNull(); }
};

// EC P-256 keys, valid from an hour ago for a day. Null members when OpenSSL fails.
TestCertificates makeTestCertificates(const QString& caName = QStringLiteral("Zoravi Test CA"));

}  // namespace zoravi::test
