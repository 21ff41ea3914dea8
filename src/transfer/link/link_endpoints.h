// The compiled-in places the relay and object-store links may reach: the relay address a grant must name, the
// object store's upload host suffix, and the service base URL these links send as "Referer". A build whose service
// is the loopback development origin also admits 127.0.0.1 (any port) for them. Tests pass their own records.
#pragma once

#include <QString>

namespace zoravi::transfer {

struct RelayEndpoint {
    QString host;    // the grant's "host" must equal this text exactly
    int port = 443;  // the grant's "port" must equal this; 0 admits any port from 1 to 65535
};

// The built-in relay, or 127.0.0.1 on any port in a loopback development build.
RelayEndpoint builtInRelay();

// The service base URL this program was built for, as text.
QString linkServiceBaseUrl();
// True when that URL is the loopback development origin (http, host exactly 127.0.0.1, an explicit port).
bool isLoopbackDevelopmentBuild();

// The object store's upload hosts end with this text, which starts with a dot.
QString uploadHostSuffix();

}  // namespace zoravi::transfer
