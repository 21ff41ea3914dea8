#include "account/stored_session.h"

#include "account/service_url.h"
#include "platform/data_protection.h"

#include "platform/secure_random.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QStandardPaths>

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>

namespace zoravi::account {
namespace {

constexpr qint64 MaxFileBytes = 65536;

const char* const Description = "KorvexZoravi login";
// Fixed optional entropy: the product word, a slash and a fixed path part (23 bytes).
const char* const Entropy = "KorvexZoravi/login-data";

QString localDataFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
}

// The sealing key lives apart from the session file, in its own private folder.
QString keyFolder()
{
    return localDataFolder() + QStringLiteral("/keys");
}

qint64 userIdOf(const QJsonValue& value)
{
    if (value.isDouble()) {
        const double number = value.toDouble();
        const qint64 id = value.toInteger(0);
        return double(id) == number ? id : 0;
    }
    if (value.isString()) {
        const QString text = value.toString();
        bool ok = false;
        const qint64 id = text.toLongLong(&ok);
        const bool digitsOnly = !text.isEmpty()
            && std::all_of(text.begin(), text.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
        return ok && digitsOnly ? id : 0;
    }
    return 0;
}

bool validRecord(const StoredSession& record)
{
    return !record.token.isEmpty() && record.token.size() <= MaxTokenBytes && record.userId >= 1
        && (record.refreshToken.isEmpty() || record.refreshToken.size() == RefreshTokenBytes);
}

// The session's folder holds nothing for anybody else: a new one is made 0700.
bool ensureFolder(const QString& folder)
{
    if (QFileInfo(folder).isDir())
        return true;
    if (!QDir().mkpath(QFileInfo(folder).absolutePath()))
        return false;
    return ::mkdir(QFile::encodeName(folder).constData(), 0700) == 0 || errno == EEXIST;
}

}  // namespace

QString sessionFilePath(const QString& path)
{
    if (!path.isEmpty())
        return path;
    return localDataFolder() + QStringLiteral("/account/session.dpapi");
}

QByteArray protectSessionData(const QByteArray& data, bool unprotect)
{
    const QByteArrayView entropy(Entropy);
    if (unprotect)
        return platform::unprotectData(data, entropy, keyFolder());
    QByteArray sealed = platform::protectData(data, QByteArrayView(Description), entropy, keyFolder());
    // A key whose mode was widened (or that is no key) would refuse every sign-in to be remembered, for good: it
    // makes way for a new one, once. The session it sealed is lost with it, as it should be.
    if (sealed.isEmpty() && platform::removeUnusableKey(keyFolder()))
        sealed = platform::protectData(data, QByteArrayView(Description), entropy, keyFolder());
    return sealed;
}

StoredSession loadStoredSession(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > MaxFileBytes)
        return {};
    const QByteArray sealed = file.read(MaxFileBytes + 1);
    if (sealed.size() > MaxFileBytes)
        return {};
    QByteArray plain = protectSessionData(sealed, true);
    const QJsonObject object = QJsonDocument::fromJson(plain).object();
    platform::cleanse(plain);
    if (object.value(QLatin1String("origin")).toString() != serviceBaseUrlText())
        return {};

    StoredSession record;
    record.token = object.value(QLatin1String("token")).toString().toUtf8();
    record.userId = userIdOf(object.value(QLatin1String("user_id")));
    record.refreshToken = object.value(QLatin1String("refresh_token")).toString().toUtf8();
    return validRecord(record) ? record : StoredSession {};
}

bool saveStoredSession(const QString& path, const StoredSession& record)
{
    if (record.token.isEmpty() || record.token.size() > MaxTokenBytes || record.userId < 1)
        return false;
    // QJsonObject keeps its keys sorted, which gives the stored order origin, refresh_token, token, user_id.
    const QJsonObject object {
        { "origin", serviceBaseUrlText() },
        { "refresh_token", QString::fromUtf8(record.refreshToken) },
        { "token", QString::fromUtf8(record.token) },
        { "user_id", record.userId },
    };
    QByteArray plain = QJsonDocument(object).toJson(QJsonDocument::Compact);
    const QByteArray sealed = protectSessionData(plain, false);
    platform::cleanse(plain);
    if (sealed.isEmpty())
        return false;
    const QString absolute = QFileInfo(path).absoluteFilePath();
    if (!ensureFolder(QFileInfo(absolute).absolutePath()))
        return false;

    QSaveFile file(absolute);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (file.write(sealed) != sealed.size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

bool removeStoredSession(const QString& path)
{
    if (!QFileInfo::exists(path) && !QFileInfo(path).isSymLink())
        return true;
    return QFile::remove(path);
}

}  // namespace zoravi::account
