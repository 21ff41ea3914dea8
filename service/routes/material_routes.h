// The material library's HTTP API: image-search upload and its recovery by client request id, long-polled search
// replies (held until the revision changes), tag search, result previews, the original-site notes of a result and
// the administrator's metadata pass. Every route checks the bearer token and that the search is the caller's.
#pragma once

#include <QString>

namespace zoravi::service {

struct ServiceContext;

// False with the reason when the library's tables cannot be prepared.
bool addMaterialLibraryRoutes(const ServiceContext& context, QString* error);

}  // namespace zoravi::service
