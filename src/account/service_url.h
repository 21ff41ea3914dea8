// The compiled-in address of the web service and the rule that decides which base URLs may receive requests and
// tokens. The account client and the gateway apply the whole rule; the transfer client only its first clause.
#pragma once

#include <QString>
#include <QUrl>

namespace zoravi::account {

// The service base URL this program was built for (the CMake cache value ZORAVI_SERVICE_URL), as text and as URL.
QString serviceBaseUrlText();
QUrl serviceBaseUrl();

// First clause: scheme "http" and the host, fully decoded, exactly "127.0.0.1" (any port, any path), or the
// whole URL equal to compiledIn.
bool isLocalOrServiceUrl(const QUrl& baseUrl, const QUrl& compiledIn);
bool isLocalOrServiceUrl(const QUrl& baseUrl);

// The whole rule: the first clause, and no user info, query or fragment.
bool isAllowedBaseUrl(const QUrl& baseUrl, const QUrl& compiledIn);
bool isAllowedBaseUrl(const QUrl& baseUrl);

// True when the compiled-in service is the loopback development origin (scheme http, host exactly 127.0.0.1, an
// explicit port). Address rules that demand https or fixed hosts admit loopback addresses only in that build.
bool isLoopbackDevelopmentService(const QUrl& compiledIn);
bool isLoopbackDevelopmentService();

}  // namespace zoravi::account
