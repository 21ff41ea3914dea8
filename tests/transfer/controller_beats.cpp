#include "controller_beats.h"

#include "transfer/controller.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSignalSpy>

namespace zoravi::test {

bool beat(transfer::Controller& controller)
{
    QSignalSpy changed(&controller, &transfer::Controller::changed);
    controller.refresh();
    return changed.wait(10000);
}

bool lists(const transfer::Controller& controller, const QString& deviceId)
{
    for (const QJsonValue& value : controller.devices()) {
        if (value.toObject().value("id").toString() == deviceId)
            return true;
    }
    return false;
}

}  // namespace zoravi::test
