// Outside hosts the material search talks to besides the web service. Compiled in; components take a record in
// their constructor so that tests can point them at loopback stand-ins.
#pragma once

#include <QString>

namespace zoravi::website {

struct Endpoints {
    QString thumbnailHost;  // the thumbnail CDN, served over https

    static const Endpoints& builtIn();
};

}  // namespace zoravi::website
