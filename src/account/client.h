// The account API client: sign-in, remembered sessions, token renewal and profile reads against the web service,
// one request at a time. Every request that is not dropped ends in one completed signal with a ready-to-show text.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <optional>

class QNetworkAccessManager;
class QNetworkReply;

namespace zoravi::account {

// What one account reply means: on success data is the reply's "data" object and error is empty; on failure data
// is empty and error the text to show.
struct ClientReply {
    int status = 0;
    QJsonObject data;
    QString error;
};

// Reads a finished reply: its HTTP status (0 when none), whether the transport ended without error, its
// Content-Type and the body as received (more than Client::MaxReplyBytes means it was cut off).
ClientReply readClientReply(int status, bool transportOk, const QByteArray& contentType, const QByteArray& body);

class Client : public QObject {
    Q_OBJECT

public:
    // Largest answer read; a longer one is cut off and fails.
    static constexpr qsizetype MaxReplyBytes = 262144;

    Client(QObject* parent, QUrl baseUrl, int timeoutMs);

    void login(const QString& username, const QString& password);
    void wechatUrl(const QString& state);
    void wechatLogin(const QString& code, const QString& state);
    void remember(const QByteArray& token);
    void resume(const QByteArray& refreshToken);
    void renew(const QByteArray& token);
    void profile(const QByteArray& token);
    void displayProfile(const QByteArray& token);
    void forget(const QByteArray& refreshToken);

    // Drops the request in flight; it reports nothing.
    void abort();

signals:
    // status is the HTTP status, 0 when no answer arrived; on success data is the reply's "data" object and error
    // is empty, on failure data is empty and error one of the client's texts.
    void completed(const QString& tag, int status, const QJsonObject& data, const QString& error);

private:
    void send(const QString& tag, const QString& path, const QByteArray& token,
              const std::optional<QJsonObject>& body);
    void finish(QNetworkReply* reply, const QString& tag, quint64 generation, const QByteArray& buffer);

    QNetworkAccessManager* m_manager;
    QPointer<QNetworkReply> m_reply;
    QUrl m_baseUrl;
    int m_timeoutMs;
    quint64 m_generation = 0;
};

}  // namespace zoravi::account
