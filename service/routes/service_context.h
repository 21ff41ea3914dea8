// What a route module is given when the service starts: the server to add its routes to, the store, the accounts
// (for the bearer check) and the configuration.
#pragma once

#include "service/base/service_config.h"
#include "service/http/http_router.h"
#include "service/store/accounts.h"
#include "service/store/store.h"

#include <QObject>

#include <optional>

namespace zoravi::service {

// context is the receiver for continuations that must run on the service's thread.
struct ServiceContext {
    HttpRouter& server;
    Store& store;
    Accounts& accounts;
    const ServiceConfig& config;
    QObject* context;

    // The user the request's "Authorization: Bearer" token speaks for; nullopt when missing or not valid.
    std::optional<AccessGrant> authenticate(const RouteRequest& request) const;
};

}  // namespace zoravi::service
