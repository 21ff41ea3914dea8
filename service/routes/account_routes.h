// The account API: password and WeChat sign-in, profile reads, access-token renewal and the remembered desktop
// sessions (remember, resume with rotation, logout with revocation).
#pragma once

namespace zoravi::service {

struct ServiceContext;

void addAccountRoutes(const ServiceContext& context);

}  // namespace zoravi::service
