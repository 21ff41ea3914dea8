// The update routes: "/desktop-updates/stable-v1.json", the newest release's manifest signed with the key given at
// the service's start, and "/desktop-updates/<package>.zip", the recorded packages streamed from disk. Both are
// public, as the program fetches them before and without any sign-in.
#pragma once

#include "service/routes/service_context.h"

namespace zoravi::service {

// Without an update key in the configuration the manifest is answered 404. False with *error when the key given
// cannot be used.
bool addUpdateRoutes(const ServiceContext& context, QString* error);

}  // namespace zoravi::service
