/*
 * Holds one shared record of outside hosts, built on first use.
 */
#include "website/endpoints.h"

namespace zoravi::website {

const Endpoints& Endpoints::builtIn()
{
    static const Endpoints endpoints { QStringLiteral("thumbs.zoravi-cdn.com") };
    return endpoints;
}

}  // namespace zoravi::website
