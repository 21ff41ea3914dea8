// A transfer controller driven by hand in the tests: timings that leave heartbeats (and pairing polls) to the test,
// one heartbeat run to its reply, whether a computer is among the devices it last heard of, and the task views it
// shows.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace zoravi::transfer {
class Controller;
struct ControllerTimings;
}

namespace zoravi::test {

// Long enough that only the test asks for heartbeats.
transfer::ControllerTimings manualHeartbeat();
// The same for heartbeats and pairing polls.
transfer::ControllerTimings manualHeartbeatAndPairing();

// Runs one heartbeat; true once its reply was applied (within ten seconds).
bool beat(transfer::Controller& controller);
bool lists(const transfer::Controller& controller, const QString& deviceId);
// Waits (ten seconds at most) for the answer to the remark exchange a controller sends when it is made; true once
// it came. Sent before the computer registers, it may be refused; answered, it can no longer hold back the exchange
// of a remark the test sets, whose retry waits for the next exchange tick.
bool firstExchangeAnswered(transfer::Controller& controller);

// The task view the controller shows for the id (empty when it shows none).
QJsonObject viewOf(const transfer::Controller& controller, const QString& id);
// The "id" of each object in the list.
QStringList idsOf(const QJsonArray& list);

}  // namespace zoravi::test
