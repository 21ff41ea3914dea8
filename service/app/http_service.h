// One running service: the store, the accounts, the HTTP front and its routes, and the route
// modules of every API family (account and the transfer RPC endpoint now; the website gateway, material library,
// cloud and updates add theirs through ServiceContext the same way).
#pragma once

#include "service/base/service_config.h"
#include "service/routes/service_context.h"
#include "service/store/accounts.h"
#include "service/store/store.h"

#include <QObject>

#include <memory>
#include <optional>

namespace zoravi::service {

class HttpFront;

class HttpService : public QObject {
    Q_OBJECT

public:
    explicit HttpService(ServiceConfig config, QObject* parent = nullptr);
    ~HttpService() override;

    // Opens the store (the data folder's SQLite file unless the configuration names a PostgreSQL database) and
    // makes the data folder 0700. False with error() on failure.
    bool open();
    // Starts listening on the configured address and port (0 picks a free one). False with error() on failure.
    bool listen();
    quint16 port() const;
    // HTTP connections accepted and not yet closed.
    int openConnections() const;
    // The idle limit of connections from their next request head on.
    void setIdleTimeout(qint64 ms);
    QString error() const { return m_error; }

    Accounts& accounts() { return *m_accounts; }
    Store& store() { return m_store; }
    const ServiceConfig& config() const { return m_config; }

private:
    ServiceConfig m_config;
    Store m_store;
    std::unique_ptr<Accounts> m_accounts;
    HttpRouter m_router;
    HttpFront* m_front = nullptr;
    QString m_error;
};

}  // namespace zoravi::service
