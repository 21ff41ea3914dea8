// One original file streamed from the web service, or from the original-file download host it redirects to,
// into a file on disk. Only two URL shapes are fetched, redirects are followed by hand and checked again, error
// pages and oversize bodies are refused while they stream, free space is checked against the announced length, and
// the file appears under its name only when it arrived whole. No account token ever goes along.
#pragma once

#include <QObject>
#include <QPointer>
#include <QSaveFile>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>

class QNetworkAccessManager;
class QNetworkReply;

namespace zoravi::website {

// Where original files may come from besides the service origin: the download host (https on an explicit port),
// and, in a build for the local development service only, https or http on 127.0.0.1 with an explicit port.
struct FileHosts {
    QString downloadHost;
    int downloadPort = 8443;
    QUrl compiledInService;
    bool loopback = false;  // the compiled-in service is the loopback development origin
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();

    static FileHosts builtIn();
};

class OriginalFileTransfer : public QObject {
    Q_OBJECT

public:
    static constexpr qint64 MaxBytes = 53687091200;
    static constexpr int DefaultTimeoutMs = 115000;
    static constexpr int MaxRedirects = 3;

    OriginalFileTransfer(QObject* parent, QUrl baseUrl, FileHosts hosts = FileHosts::builtIn(),
                         int timeoutMs = DefaultTimeoutMs);
    ~OriginalFileTransfer() override;

    // Drops any earlier request and file and opens path for writing through a save file.
    bool open(const QString& path);
    // The outcome always comes through completed().
    void start(const QString& url);
    // Stops the request and discards the unfinished file; emits nothing.
    void cancel();
    // The path last given to open.
    QString fileName() const { return m_file.fileName(); }

    static bool isAllowedUrl(const QUrl& url, const QUrl& baseUrl, const FileHosts& hosts);

signals:
    void progress(qlonglong received, qlonglong total);
    void completed(bool saved, bool retryable, const QString& error);

private:
    void send(const QUrl& url, int redirects);
    void onReadyRead(QNetworkReply* reply);
    void onFinished(QNetworkReply* reply, int redirects);
    void fail(bool retryable, const QString& error);

    QNetworkAccessManager* m_manager;
    QUrl m_baseUrl;
    FileHosts m_hosts;
    int m_timeoutMs;
    QSaveFile m_file;
    QPointer<QNetworkReply> m_reply;
    qint64 m_received = 0;
    bool m_spaceChecked = false;
    QString m_pendingError;
};

}  // namespace zoravi::website
