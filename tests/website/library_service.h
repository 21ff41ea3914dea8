// The local service run in-process with one account and a small material library (three continuous-tone
// pictures tagged "牡丹" in the library "站酷"), and a session signed in to it.
#pragma once

#include "account/session.h"
#include "service/app/http_service.h"

#include <QString>

#include <memory>

namespace zoravi::test {

// The account the tests add to the local service and sign in with.
inline const QString LibraryUsername = QStringLiteral("designer");
inline const QString LibraryPassword = QStringLiteral("correct horse battery");

struct LibraryService {
    std::unique_ptr<service::HttpService> service;
    std::unique_ptr<account::Session> session;
};

// Service data, library pictures and the stored session go below root. Returns what failed, empty on success.
QString startLibraryService(const QString& root, const QString& username, const QString& password,
                            LibraryService& out);

}  // namespace zoravi::test
