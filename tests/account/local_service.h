// The real local service in-process on a random loopback port, with one known user, for the tests that sign in
// through the account session.
#pragma once

#include "service/app/http_service.h"

#include <QString>
#include <QTemporaryDir>
#include <QUrl>

#include <memory>

namespace zoravi::test {

struct LocalAccountService {
    static inline const QString username = QStringLiteral("designer");
    static inline const QString password = QStringLiteral("correct horse battery");
    static inline const QString nickname = QStringLiteral("设计师");
    static constexpr double balance = 12.5;

    QTemporaryDir folder;
    std::unique_ptr<service::HttpService> service;

    // Opens the store, adds the user and listens; false with the reason in error.
    bool start(QString* error);
    QUrl url() const;
    // Where a test keeps its session file.
    QString sessionPath() const { return folder.filePath(QStringLiteral("session.dpapi")); }
};

}  // namespace zoravi::test
