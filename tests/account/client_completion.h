// What the account client's completed signal carried, for the tests that send it one request and wait.
#pragma once

#include "account/client.h"
#include "support/hang_guard.h"

#include <QJsonObject>
#include <QString>

#include <functional>

class QSignalSpy;

namespace zoravi::test {

struct Completion {
    QString tag;
    int status = -1;
    QJsonObject data;
    QString error;
};

// The index-th completion a spy on Client::completed recorded.
Completion completionAt(const QSignalSpy& spy, int index);
// Sends one request and waits for its completion (an empty one when none came within the time).
Completion completionOf(account::Client& client, const std::function<void(account::Client&)>& request,
                        int timeoutMs = zoravi::test::HangGuardMs);

}  // namespace zoravi::test
