// Collects the developer-diagnostics events a test provokes: a loopback collector named by DEBUG_SERVER_URL for
// the collector's life.
#pragma once

#include "support/hang_guard.h"
#include "support/loopback_http_server.h"
#include "support/temp_env.h"

#include <QJsonObject>
#include <QList>

#include <memory>

class DebugEventCollector {
public:
    DebugEventCollector();
    // Lets events still on their way arrive here, so that they do not crowd out the next test's.
    ~DebugEventCollector();

    // Spins the event loop until at least `count` events arrived (or the time is up) and returns all so far.
    QList<QJsonObject> waitFor(int count, int timeoutMs = zoravi::test::HangGuardMs);
    // Spins the event loop for a while so that late events arrive, then returns all so far.
    QList<QJsonObject> settle(int ms = 300);
    // The events so far whose "location" (and "msg" when given) match.
    QList<QJsonObject> matching(const QString& location, const QString& message = QString()) const;
    QList<QJsonObject> all() const;

private:
    zoravi::test::LoopbackHttpServer m_server;
    std::unique_ptr<zoravi::test::ScopedEnv> m_url;
};
