// Which addresses the updater may contact: the manifest and the packages live in "/desktop-updates/" of the
// service host, over https on the default port. A build for the loopback development service also admits
// http://127.0.0.1:PORT, where the local service serves them.
#pragma once

#include <QUrl>

namespace zoravi::update {

bool isTrustedUpdateUrl(const QUrl& url);
// The same rule for a given compiled-in service base URL.
bool isTrustedUpdateUrl(const QUrl& url, const QUrl& serviceBase);

// "/desktop-updates/stable-v1.json" on the service host (https, no port); on the development service's origin in a
// loopback build.
QUrl defaultManifestUrl();
QUrl defaultManifestUrl(const QUrl& serviceBase);

}  // namespace zoravi::update
