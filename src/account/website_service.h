// The website and cloud gateway: the one authenticated channel through which the material-library search, its
// previews and original downloads, and the cloud image jobs reach the web service. Only requests on its allow-list
// are sent; every outcome is one callback on the GUI thread.
//
// A reply with HTTP 401 is not called back: it emits unauthorized() (the session then renews its token or signs
// out) and the request waits until the session hands over a new token, when it is sent again, once. The service
// refused it before doing anything, so sending it again cannot do a thing twice; no other request is ever sent
// again after a renewal. A second 401 is called back as an error. Callers still watch the session's changed()
// signal for a sign-out: abortAll drops waiting requests without a callback.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

class QNetworkAccessManager;
class QNetworkReply;

namespace zoravi::account {

struct WebsiteRequest {
    QByteArray method = "GET";  // "GET", "POST" or "DELETE", case-sensitive
    QString path;               // below the base URL, starting with "/", with the query where the API has one
    QByteArray body;            // compact JSON, the encoded query image for the upload, empty for reads
    QString contentType = QStringLiteral("application/json");  // the image's MIME type for the upload
    bool multipart = false;     // the image-search upload form
    QString searchMode;         // upload only: "ultra" or "pro"
    QString clientRequestId;    // upload only: 32 lower-case hexadecimal digits
};

// body is the whole reply on success (error empty) and empty on failure; httpStatus is 0 when the request was
// refused or no status arrived; error is a ready-to-show text.
using WebsiteCallback = std::function<void(const QByteArray& body, int httpStatus, const QString& error)>;

// Transfer time-out (no bytes moving) and overall deadline of one request class, in milliseconds.
struct WebsiteTimeLimit {
    int transferMs;
    int deadlineMs;
};

struct WebsiteTimeLimits {
    WebsiteTimeLimit searchPoll { 6000, 6000 };
    WebsiteTimeLimit searchRequestRead { 6000, 6000 };
    WebsiteTimeLimit upload { 6000, 15000 };
    WebsiteTimeLimit ordinary { 115000, 120000 };
};

class WebsiteService : public QObject {
    Q_OBJECT

public:
    static constexpr qsizetype MaxBodyBytes = 25165824;
    static constexpr int MaxInFlight = 12;
    static constexpr qsizetype MaxReplyBytes = 16777216;

    WebsiteService(QObject* parent, QUrl baseUrl, WebsiteTimeLimits limits = {});
    // Abandons every pending request; no callback runs afterwards.
    ~WebsiteService() override;

    // Sends the request with "Authorization: Bearer <token>", or refuses it by calling callback before returning
    // (empty body, status 0, one text for every refusal). An admitted request calls back exactly once, later,
    // unless the context is destroyed first (the request is then aborted), the reply is a 401, or abortAll runs.
    void request(const QByteArray& token, WebsiteRequest request, QObject* context, WebsiteCallback callback);

    // Cancels every pending request, waiting ones included; none of their callbacks runs.
    void abortAll();

    // The session holds a new token: every request refused with 401 under an older one goes out again with it.
    void resendUnauthorized(const QByteArray& token);

    // For tests: requests refused with 401 that wait for a new token.
    int waitingForTokenCount() const { return int(m_waitingForToken.size()); }

    // Starts the overall deadline of a sent request: the reply is aborted when it passes. Tests put in their own
    // to see each deadline and end it when they choose.
    using DeadlineStarter = std::function<void(QNetworkReply* reply, int deadlineMs)>;
    void setDeadlineStarter(DeadlineStarter starter);

signals:
    // A reply carried HTTP status 401; the request waits for resendUnauthorized.
    void unauthorized();

private:
    enum class Kind { SearchPoll, SearchRequestRead, Upload, Ordinary };
    struct Pending;

    bool admits(const WebsiteRequest& request, const QObject* context) const;
    void send(const std::shared_ptr<Pending>& pending);
    void sendWithToken(const std::shared_ptr<Pending>& pending, const QByteArray& token);
    void finish(const std::shared_ptr<Pending>& pending);
    WebsiteTimeLimit limitFor(Kind kind) const;

    QNetworkAccessManager* m_manager;
    QUrl m_baseUrl;
    WebsiteTimeLimits m_limits;
    DeadlineStarter m_startDeadline;
    QHash<QNetworkReply*, std::shared_ptr<Pending>> m_inFlight;
    QList<std::shared_ptr<Pending>> m_waitingForToken;
    // The newest token a request was sent with or the session handed over.
    QByteArray m_latestToken;
};

}  // namespace zoravi::account
