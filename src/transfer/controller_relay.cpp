// Relay transfers of a task, on both sides.
#include "transfer/controller.h"

namespace zoravi::transfer {

// The relay steps come with the relay route.
void Controller::relay(const QJsonObject&) {}

}  // namespace zoravi::transfer
