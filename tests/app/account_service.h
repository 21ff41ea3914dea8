// The real local service in this process with one known user, for the tests that sign in through the start-up,
// and a remembered sign-in placed where the real program finds it.
#pragma once

#include "service/app/http_service.h"

#include <QString>
#include <QTemporaryDir>
#include <QUrl>

#include <memory>

namespace zoravi::test {

struct AppAccountService {
    static inline const QString username = QStringLiteral("designer");
    static inline const QString password = QStringLiteral("correct horse battery");

    QTemporaryDir folder;
    std::unique_ptr<service::HttpService> service;

    // Listens on 127.0.0.1:port (0: any free port); false with the reason in error.
    bool start(quint16 port, QString* error);
    QUrl url() const;
};

// Signs the user in at url the way the real program with its data folder under dataHome remembers it: the
// session file and its sealing key in that program's own data folder. Needs the service's event loop running.
bool rememberSignInForProgram(const QString& dataHome, const QUrl& url, QString* error);

}  // namespace zoravi::test
