// The downloads of original files of image-search results: a grant per result, an original-download session made
// from it, the file streamed into a hidden work folder while the session is polled, a restart on the service's
// second URL after an interruption, and the finished file moved to a free, cleaned name in the download folder.
// Remembers where each file was saved. GUI thread only; every request goes through the account session.
#pragma once

#include "website/download_transfer.h"

#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>

#include <functional>
#include <memory>

namespace zoravi::account {
class Session;
}

namespace zoravi::website {

// Intervals and limits; tests shorten them.
struct DownloadOptions {
    int pollIntervalMs = 10000;
    int maxPolls = 8640;  // one day at the interval
    int transferTimeoutMs = OriginalFileTransfer::DefaultTimeoutMs;
    FileHosts hosts = FileHosts::builtIn();
};

class DownloadController : public QObject {
    Q_OBJECT

public:
    static constexpr int MaxRunning = 4;
    static constexpr int MaxRemembered = 4096;

    // An empty saveFolder means "Zoravi下载" in the user's download folder.
    DownloadController(account::Session& session, QObject* parent = nullptr,
                       std::function<QString(const QString& name)> targetPath = {}, QUrl serviceBase = {},
                       QString saveFolder = {}, DownloadOptions options = {});
    // Stops every download.
    ~DownloadController() override;

    void start(const QString& searchId, const QJsonObject& row);
    void cancel(const QString& ref);
    bool isActive(const QString& ref) const { return m_entries.contains(ref); }
    // The last percentage shown, -1 when none, unknown or not running.
    int percent(const QString& ref) const;
    // Where the file of ref was saved, empty when it was not or is no longer there.
    QString savedPath(const QString& ref) const;
    const QString& saveFolder() const { return m_saveFolder; }

signals:
    void changed(const QString& ref, bool pending, const QString& message);

private:
    struct Entry {
        QObject* context = nullptr;
        OriginalFileTransfer* transfer = nullptr;
        std::shared_ptr<QTemporaryDir> workDir;
        QString sessionId;
        QString fileName;
        bool transferFailed = false;
        bool fallbackUsed = false;
        int percent = -1;
        qint64 lastBytes = 0;
        QString searchId;
        QString rowName;
    };

    bool alive(const QString& ref, const QPointer<QObject>& context) const;
    void requestGrant(const QString& ref);
    void create(const QString& ref, const QString& downloadId);
    void monitor(const QString& ref, int attempt);
    void poll(const QString& ref, int attempt);
    void onPoll(const QString& ref, int attempt, const QByteArray& body, int status, const QString& error);
    void prepare(const QString& ref, const QString& downloadId, const QString& name);
    QString workPath(Entry& entry, const QString& name);
    void beginTransfer(const QString& ref, const QByteArray& body);
    void reportProgress(const QString& ref, qint64 received, qint64 total);
    void transferCompleted(const QString& ref, bool saved, bool retryable, const QString& error);
    QString finalPath(const Entry& entry) const;
    void rememberSaved(const QString& ref, const QString& path);
    void finish(const QString& ref, const QString& message);
    void reset();
    void onSessionChanged();

    account::Session& m_session;
    std::function<QString(const QString&)> m_targetPath;
    QString m_saveFolder;
    QUrl m_serviceBase;
    DownloadOptions m_options;
    qint64 m_userId = 0;
    QHash<QString, Entry> m_entries;
    QHash<QString, QString> m_saved;
    QStringList m_savedOrder;
};

}  // namespace zoravi::website
