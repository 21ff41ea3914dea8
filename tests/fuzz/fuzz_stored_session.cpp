// The remembered sign-in as loadStoredSession opens it. An even first byte makes the rest the file as found on
// disk (unsealing meets it first); an odd one seals the rest with the program's key first, so that mutations reach
// the JSON validation behind the unsealing.
#include "fuzz_driver.h"

#include "account/service_url.h"
#include "account/stored_session.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <cstdlib>

using namespace zoravi;

namespace {

QTemporaryDir& sessionFolder()
{
    static QTemporaryDir dir;
    // The sealing key lives in the local data location: keep it inside the temporary folder.
    static const bool configured = [] {
        qputenv("XDG_DATA_HOME", dir.filePath(QStringLiteral("data")).toUtf8());
        return true;
    }();
    Q_UNUSED(configured);
    return dir;
}

QString sessionPath()
{
    return sessionFolder().filePath(QStringLiteral("account/session.dpapi"));
}

QByteArray plainRecord(const QString& token, const QJsonValue& userId, const QString& refresh)
{
    const QJsonObject object{{QStringLiteral("origin"), account::serviceBaseUrlText()},
                             {QStringLiteral("refresh_token"), refresh},
                             {QStringLiteral("token"), token},
                             {QStringLiteral("user_id"), userId}};
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

}  // namespace

ZORAVI_FUZZ_SEEDS(stored_session)
{
    QList<QByteArray> seeds;
    account::StoredSession record;
    record.token = "eyJhbGciOiJIUzI1NiJ9.e30.c2lnbmF0dXJl";
    record.userId = 4242;
    record.refreshToken = QByteArray(43, 'r');
    if (account::saveStoredSession(sessionPath(), record)) {
        QFile saved(sessionPath());
        if (saved.open(QIODevice::ReadOnly))
            seeds << QByteArray(1, '\0') + saved.readAll();
    }
    const QString refresh(43, QLatin1Char('r'));
    seeds << QByteArray(1, '\1') + plainRecord(QStringLiteral("token"), 4242, refresh);
    seeds << QByteArray(1, '\1') + plainRecord(QStringLiteral("token"), QStringLiteral("4242"), QString());
    return seeds;
}

ZORAVI_FUZZ_TARGET(stored_session)(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    QByteArray content(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    if (data[0] % 2 == 1) {
        content = account::protectSessionData(content, false);
        if (content.isEmpty())
            return 0;
    }
    QFile file(sessionPath());
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return 0;
    file.write(content);
    file.close();
    const account::StoredSession session = account::loadStoredSession(sessionPath());
    if (session.isEmpty())
        return 0;
    if (session.token.isEmpty() || session.token.size() > 16384 || session.userId < 1
        || (!session.refreshToken.isEmpty() && session.refreshToken.size() != 43))
        std::abort();
    return 0;
}
