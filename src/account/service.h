// The transfer RPC client: the authenticated remote-procedure channel of file transfer and pairing. Each call is
// one JSON object naming its "action", posted to the service's RPC endpoint with the bearer token; the answer is
// the reply's "data" object or a ready-to-show text, as one callback on the GUI thread.
//
// A 401 reply emits unauthorized() first; the callback then gets an error text unless the session cancelled every
// call meanwhile (abortAll from a sign-out), in which case nothing is called back. Callers must therefore also end
// their pending work when the session signs out.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUrl>

#include <functional>

class QNetworkAccessManager;
class QNetworkReply;

namespace zoravi::account {

// data is the reply's "data" object (empty when missing) on success, with error empty; on failure data is empty
// and error a ready-to-show text.
using RpcCallback = std::function<void(const QJsonObject& data, const QString& error)>;

// What one transfer reply means: on success data is the reply's "data" object (empty when it has none) and error
// is empty; on failure data is empty and error the text to show.
struct RpcReply {
    QJsonObject data;
    QString error;
};

// Reads a finished reply: its HTTP status (0 when none), whether the transport ended without error, its
// Content-Type and the body as received (more than Service::MaxReplyBytes means it was cut off).
RpcReply readRpcReply(int status, bool transportOk, const QByteArray& contentType, const QByteArray& body);

class Service : public QObject {
    Q_OBJECT

public:
    static constexpr int MaxInFlight = 12;
    static constexpr int MaxDiagnosticsInFlight = 2;  // for the action "diagnostics-report"
    static constexpr qsizetype MaxReplyBytes = 2097152;

    Service(QObject* parent, QUrl baseUrl, int timeoutMs);
    ~Service() override;

    // Sends the call, or refuses it by calling callback before returning. An accepted call calls back at most
    // once, later: not when the context is gone by then (a null context sends and never calls back), and not
    // after abortAll.
    void call(const QByteArray& token, const QJsonObject& request, QObject* context, RpcCallback callback);

    // Cancels every pending call; none of their callbacks runs.
    void abortAll();

signals:
    void unauthorized();

private:
    QNetworkAccessManager* m_manager;
    QUrl m_baseUrl;
    int m_timeoutMs;
    quint64 m_generation = 0;
    QSet<QNetworkReply*> m_inFlight;
};

}  // namespace zoravi::account
