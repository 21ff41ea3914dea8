// The object-store fallback of a task: the receiver's request and the sender's upload.
#include "transfer/controller.h"

namespace zoravi::transfer {

// The upload comes with the object-store route.
void Controller::upload(const QJsonObject&) {}

}  // namespace zoravi::transfer
