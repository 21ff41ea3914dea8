/*
 * Runs the HTTP account service inside the test process with one registered user, and leaves
 * behind a stored sign-in for that user. start() has to succeed before url() is called, because
 * url() asks the service object created there for its port. rememberSignInForProgram() takes such
 * a URL and signs in with the same user name and password that start() registered.
 */
#include "account_service.h"

#include "account/session.h"
#include "support/hang_guard.h"
#include "support/temp_env.h"

#include <QCoreApplication>
#include <QFile>
#include <QTest>

namespace zoravi::test {

bool AppAccountService::start(quint16 port, QString* error)
{
    service::ServiceConfig config;
    config.dataDir = folder.filePath(QStringLiteral("service"));
    config.port = port;
    config.passwordCost.log2N = 12;  // the hash's strength is tested in the service's own tests
    service = std::make_unique<service::HttpService>(config);
    if (!service->open()) {
        *error = service->error();
        return false;
    }
    service::NewUser user;
    user.username = username;
    user.password = password;
    user.nickname = QStringLiteral("设计师");
    user.balance = 12.5;
    if (!service->accounts().addUser(user, error))
        return false;
    // The account exists before the port opens, so no request can arrive while the user is still
    // unknown.
    if (!service->listen()) {
        *error = service->error();
        return false;
    }
    return true;
}

QUrl AppAccountService::url() const
{
    // Asks the service instead of repeating the requested port: after start(0, ...) only the
    // service knows which port it got.
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(service->port()));
}

bool rememberSignInForProgram(const QString& dataHome, const QUrl& url, QString* error)
{
    // The program's data folder is named after the application: for this while, the test process is "Zoravi".
    const ScopedEnv data("XDG_DATA_HOME", QFile::encodeName(dataHome));
    // Both names are process-wide, so they are kept here and put back on success and on failure
    // alike.
    const QString testName = QCoreApplication::applicationName();
    const QString testOrganization = QCoreApplication::organizationName();
    QCoreApplication::setApplicationName(QStringLiteral("Zoravi"));
    QCoreApplication::setOrganizationName(QString());
    bool signedIn = false;
    {
        account::Session session(nullptr, QString(), url, 10000);
        session.signIn(AppAccountService::username, AppAccountService::password);
        // The wait also ends once the session stops being busy, so a refused sign-in returns
        // early; the second isSignedIn() tells the two outcomes apart.
        signedIn = QTest::qWaitFor([&] { return session.isSignedIn() || !session.isBusy(); }, zoravi::test::HangGuardMs)
                   && session.isSignedIn();
        if (!signedIn)
            *error = session.statusText();
    }
    QCoreApplication::setApplicationName(testName);
    QCoreApplication::setOrganizationName(testOrganization);
    return signedIn;
}

}  // namespace zoravi::test
