// Avatars of the service's users: a small picture drawn from the user id (a mirrored 5 x 5 pattern in a colour of
// its own) for every user who has none, served as PNG under a path that the profile replies name.
#pragma once

#include "service/store/accounts.h"

#include <QByteArray>
#include <QString>

namespace zoravi::service {

struct ServiceContext;

// The drawn avatar of a user as PNG bytes; the same id always gives the same picture.
QByteArray defaultAvatarPng(qint64 userId);

void addAvatarRoutes(const ServiceContext& context);

}  // namespace zoravi::service
