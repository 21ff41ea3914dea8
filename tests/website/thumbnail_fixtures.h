// Result rows with CDN thumbnail addresses on a TLS stand-in for the thumbnail CDN (test CA, trusted only by the
// transport under test), and encoded continuous-tone pictures to serve.
#pragma once

#include "support/hang_guard.h"
#include "support/loopback_http_server.h"
#include "support/test_certificates.h"
#include "website/thumbnail_transport.h"

#include <QByteArray>
#include <QImage>
#include <QJsonObject>
#include <QSize>
#include <QString>

#include <memory>

namespace zoravi::test {

// A picture encoded in format ("PNG", "JPEG", "BMP", "WEBP", "GIF", "TIFF").
QByteArray encodedPicture(const char* format, QSize size, quint32 seed = 1);
// n as a 32- or 64-digit lower-case hexadecimal id.
QString hexNumber(quint64 n, int digits);

// What the loader's ready signal carried.
struct ReadyThumbnail {
    QString ref;
    bool large = false;
    QImage image;
};

class CdnStandIn {
public:
    CdnStandIn();
    bool isListening() const { return m_listening; }
    LoopbackHttpServer& server() { return m_server; }
    const TestCertificates& certificates() const { return m_certificates; }
    // The loader's network settings pointing at this server. The fetch limits are a hang guard's unless a test about
    // time-outs passes its own: a loaded machine can take seconds over a TLS fetch.
    website::ThumbnailNetwork network(int firstTryMs = HangGuardMs, int retryMs = HangGuardMs) const;
    // A result row numbered n of search group `group` whose CDN thumbnail lives on this server.
    QJsonObject row(quint64 n, int group = 0) const;
    // The path the row's thumbnail is fetched from.
    static QByteArray pathOf(const QJsonObject& row);

private:
    TestCertificates m_certificates;
    LoopbackHttpServer m_server;
    bool m_listening = false;
};

}  // namespace zoravi::test
