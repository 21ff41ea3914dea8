// The network-thread half of the thumbnail transport: owns the network access manager, its disk cache and the
// running replies; caps every body while it arrives and every reply in time; reports each fetch once.
#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSslCertificate>
#include <QString>
#include <QUrl>

#include <atomic>
#include <memory>

class QNetworkAccessManager;
class QNetworkReply;

namespace zoravi::website {

class ThumbnailTransportWorker : public QObject {
    Q_OBJECT

public:
    using CancelFlag = std::shared_ptr<std::atomic<bool>>;

    // host and port: where pre-connects go. authorities empty: the system's.
    ThumbnailTransportWorker(const QString& host, quint16 port, const QList<QSslCertificate>& authorities,
                             int guardMs);
    ~ThumbnailTransportWorker() override;

    void start();
    void fetch(quint64 id, const QUrl& url, int timeoutMs, bool retry, const CancelFlag& cancel);
    void cancel(quint64 id);
    void prewarm();
    void evict(const QUrl& url);
    void shutdown();

signals:
    void completed(qulonglong id, QByteArray bytes, bool ok, bool transient);

private:
    void startDeadline(QNetworkReply* reply, int timeoutMs);
    void finish(quint64 id, QNetworkReply* reply, const std::shared_ptr<QByteArray>& body, const CancelFlag& cancel);

    QString m_host;
    quint16 m_port;
    QList<QSslCertificate> m_authorities;
    int m_guardMs;
    QNetworkAccessManager* m_manager = nullptr;
    QHash<quint64, QNetworkReply*> m_replies;
    QElapsedTimer m_activity;
};

}  // namespace zoravi::website
