// Members the core already calls whose own files are not in this branch yet (the processing pass, the task
// operations and the diagnostic reports). Each definition here goes when its real one arrives.
#include "transfer/controller.h"

namespace zoravi::transfer {

bool Controller::process()
{
    return saveRecords();
}

void Controller::offerQueued() {}

void Controller::cancel(const QString&) {}

void Controller::recordDiagnostic(const QString&, QJsonObject) {}

void Controller::sendDiagnostics() {}

}  // namespace zoravi::transfer
