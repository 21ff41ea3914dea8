/*
 * Lets a test step a transfer controller by hand: the timings move its own ticks far away, beat()
 * triggers one refresh and waits for the changed signal, and the lookups search the JSON lists it
 * exposes by "id".
 */
#include "controller_beats.h"

#include "support/hang_guard.h"
#include "transfer/engine/controller.h"
#include "transfer/pairing/contact_profiles.h"
#include "transfer/pairing/contacts.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

namespace zoravi::test {

transfer::ControllerTimings manualHeartbeat()
{
    transfer::ControllerTimings timings;
    // 600000 ms is ten minutes, far longer than a test should take.
    timings.heartbeatIntervalMs = 600000;
    return timings;
}

transfer::ControllerTimings manualHeartbeatAndPairing()
{
    transfer::ControllerTimings timings = manualHeartbeat();
    timings.pairing = { 600000, 600000, 600000 };
    return timings;
}

QJsonObject viewOf(const transfer::Controller& controller, const QString& id)
{
    for (const QJsonValue& value : controller.tasks()) {
        if (value.toObject().value("id").toString() == id)
            return value.toObject();
    }
    return {};
}

QStringList idsOf(const QJsonArray& list)
{
    QStringList ids;
    for (const QJsonValue& value : list)
        ids.append(value.toObject().value("id").toString());
    return ids;
}

bool beat(transfer::Controller& controller)
{
    QSignalSpy changed(&controller, &transfer::Controller::changed);
    controller.refresh();
    // wait() needs an emission that arrives after it is called, and any changed will do, whatever
    // caused it.
    return changed.wait(zoravi::test::HangGuardMs);
}

bool firstExchangeAnswered(transfer::Controller& controller)
{
    const transfer::ContactProfiles* profiles = controller.contacts()->profiles();
    // An error counts as an answer too, so true does not mean that the profiles were loaded.
    return QTest::qWaitFor([profiles] { return profiles->isLoaded() || !profiles->lastError().isEmpty(); }, zoravi::test::HangGuardMs);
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
