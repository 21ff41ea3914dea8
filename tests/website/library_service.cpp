/*
 * Builds the service in the order its parts depend on each other: the data folder is opened, the
 * account added and the pictures put into the library before the server listens, and only then
 * does a session sign in over loopback. A step that fails ends the function with its error text.
 * Whatever out holds by then stays there for the caller to destroy.
 */
#include "library_service.h"

#include "service/jobs/material_library.h"
#include "support/continuous_tone.h"
#include "support/hang_guard.h"
#include "support/material_pictures.h"

#include <QDir>
#include <QTest>

namespace zoravi::test {

QString startLibraryService(const QString& root, const QString& username, const QString& password,
                            LibraryService& out)
{
    const QDir base(root);
    service::ServiceConfig config;
    config.dataDir = base.filePath("service");
    config.port = 0;
    config.passwordCost.log2N = 12;
    out.service = std::make_unique<service::HttpService>(config);
    if (!out.service->open())
        return out.service->error();
    service::NewUser user;
    user.username = username;
    user.password = password;
    user.nickname = QStringLiteral("设计师");
    QString error;
    if (!out.service->accounts().addUser(user, &error))
        return error;

    const QString folder = base.filePath("library");
    if (!QDir().mkpath(folder))
        return QStringLiteral("cannot make ") + folder;
    for (quint32 seed = 1; seed <= 3; ++seed) {
        // An empty return means the picture was written. The seed gives both the file name,
        // flower-1.jpg to flower-3.jpg, and the picture's content.
        const QString written = writeMaterialPicture(QDir(folder).filePath(QStringLiteral("flower-%1.jpg").arg(seed)),
                                                     continuousTonePicture(seed, QSize(640, 480)), QString(),
                                                     QStringLiteral("牡丹"));
        if (!written.isEmpty())
            return written;
    }
    service::MaterialLibrary library(out.service->store());
    if (!library.prepare() || !library.addFolder(folder, QStringLiteral("站酷")))
        return library.error();
    if (!out.service->listen())
        return out.service->error();

    // The session is made after listen() because its address needs the port the service really
    // got, not the 0 set in the config.
    out.session = std::make_unique<account::Session>(
        nullptr, base.filePath("session.dpapi"), QUrl(QStringLiteral("http://127.0.0.1:%1").arg(out.service->port())),
        10000);
    out.session->signIn(username, password);
    if (!QTest::qWaitFor([&out] { return out.session->isSignedIn() && !out.session->isBusy(); }, zoravi::test::HangGuardMs))
        return QStringLiteral("sign-in did not finish");
    return {};
}

}  // namespace zoravi::test
