// Original downloads of material-search results: a download grant per result of the caller's own search, an
// original-download session made from the grant, its state and cancel, and the file itself, fetched without the
// account token through a one-session file token. Files come from the material library's own folders.
#pragma once

#include <QString>

namespace zoravi::service {

struct ServiceContext;

// False with the reason when the tables cannot be prepared.
bool addOriginalDownloadRoutes(const ServiceContext& context, QString* error);

}  // namespace zoravi::service
