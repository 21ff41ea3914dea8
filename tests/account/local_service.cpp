/*
 * Brings the service up in order: open the store, add the user, listen. The first failure ends
 * start and leaves its reason in error.
 */
#include "local_service.h"

namespace zoravi::test {

bool LocalAccountService::start(QString* error)
{
    service::ServiceConfig config;
    config.dataDir = folder.filePath(QStringLiteral("service"));
    // Port 0 lets the system pick a free one, so url() asks the service for it after listening.
    config.port = 0;
    config.passwordCost.log2N = 12;  // the hash's strength is tested in the service's own tests
    service = std::make_unique<service::HttpService>(config);
    if (!service->open()) {
        *error = service->error();
        return false;
    }
    service::NewUser user;
    user.username = username;
    user.password = password;
    user.nickname = nickname;
    user.balance = balance;
    if (!service->accounts().addUser(user, error))
        return false;
    if (!service->listen()) {
        *error = service->error();
        return false;
    }
    return true;
}

QUrl LocalAccountService::url() const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(service->port()));
}

}  // namespace zoravi::test
