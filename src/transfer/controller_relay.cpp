// Relay transfers of a task, on both sides.
#include "transfer/controller.h"

namespace zoravi::transfer {

// The relay steps come with the relay route.
void Controller::requestRelay(const QJsonObject&) {}
void Controller::relay(const QJsonObject&) {}
void Controller::relayFailed(const QJsonObject&, const QString&, const QString&) {}

}  // namespace zoravi::transfer
