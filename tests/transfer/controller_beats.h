// Small probes of a transfer controller driven by hand in the service tests: one heartbeat run to its reply, and
// whether a computer is among the devices it last heard of.
#pragma once

#include <QString>

namespace zoravi::transfer {
class Controller;
}

namespace zoravi::test {

// Runs one heartbeat; true once its reply was applied (within ten seconds).
bool beat(transfer::Controller& controller);
bool lists(const transfer::Controller& controller, const QString& deviceId);

}  // namespace zoravi::test
