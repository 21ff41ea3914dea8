// The object-store fallback of a task: the receiver's request and the sender's upload.
#include "transfer/controller.h"

namespace zoravi::transfer {

// The object-store steps come with the object-store route.
void Controller::fallbackCloud(const QJsonObject&) {}
void Controller::upload(const QJsonObject&) {}

}  // namespace zoravi::transfer
