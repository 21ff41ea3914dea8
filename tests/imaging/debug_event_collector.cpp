/*
 * Runs a loopback HTTP server and reads each request body as one JSON event. Nothing is cached:
 * the queries parse the server's request list afresh, and events arrive while a wait spins the
 * event loop.
 */
#include "debug_event_collector.h"

#include <QJsonDocument>
#include <QTest>

DebugEventCollector::DebugEventCollector()
{
    if (m_server.listen())
        m_url = std::make_unique<zoravi::test::ScopedEnv>("DEBUG_SERVER_URL",
                                                          m_server.baseUrl().toString().toUtf8() + "/ingest");
}

DebugEventCollector::~DebugEventCollector()
{
    // The body runs before the members are destroyed, so the server still exists during this wait.
    QTest::qWait(200);
}

QList<QJsonObject> DebugEventCollector::waitFor(int count, int timeoutMs)
{
    // The outcome is dropped: after a time-out the list is shorter than `count`, so callers check
    // its size.
    m_server.waitForRequests(count, timeoutMs);
    return all();
}

QList<QJsonObject> DebugEventCollector::settle(int ms)
{
    QTest::qWait(ms);
    return all();
}

QList<QJsonObject> DebugEventCollector::all() const
{
    QList<QJsonObject> events;
    for (const auto& request : m_server.requests())
        events.append(QJsonDocument::fromJson(request.body).object());
    return events;
}

QList<QJsonObject> DebugEventCollector::matching(const QString& location, const QString& message) const
{
    QList<QJsonObject> events;
    for (const QJsonObject& event : all()) {
        if (event.value("location").toString() == location
            && (message.isEmpty() || event.value("msg").toString() == QStringLiteral("[DEBUG] ") + message))
            events.append(event);
    }
    return events;
}
