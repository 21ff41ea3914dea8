// The real local service on a thread of its own, with two users, so that blocking link code on the test thread
// (or on workers) can talk to its relay and object store while the service's event loop runs.
#pragma once

#include "service/app/http_service.h"

#include <QMetaObject>
#include <QTemporaryDir>
#include <QThread>

#include <functional>
#include <memory>

namespace zoravi::test {

class ServiceThread {
public:
    // The password of both users, "ann" and "ben".
    static inline const QString password = QStringLiteral("a long enough password");

    explicit ServiceThread(const std::function<void(service::ServiceConfig&)>& adjust = {});
    ~ServiceThread();
    ServiceThread(const ServiceThread&) = delete;
    ServiceThread& operator=(const ServiceThread&) = delete;

    bool ok() const { return m_error.isEmpty(); }
    QString error() const { return m_error; }
    qint64 user(int index) const { return m_users.value(index); }
    QString dataDir() const { return m_dir.filePath(QStringLiteral("service")); }

    // Runs f on the service's thread and gives its result.
    template <typename F>
    auto call(F f) -> decltype(f(std::declval<service::HttpService&>()))
    {
        decltype(f(std::declval<service::HttpService&>())) result {};
        QMetaObject::invokeMethod(m_context, [&] { result = f(*m_service); }, Qt::BlockingQueuedConnection);
        return result;
    }

private:
    QTemporaryDir m_dir;
    QThread m_thread;
    QObject* m_context = nullptr;
    std::unique_ptr<service::HttpService> m_service;
    QList<qint64> m_users;
    QString m_error;
};

}  // namespace zoravi::test
