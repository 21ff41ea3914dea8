// The website and cloud gateway: the one authenticated channel through which the material-library search, its
// previews and original downloads, and the cloud image jobs reach the web service. Only requests on its allow-list
// are sent; every outcome is one callback on the GUI thread.
//
// HTTP 401 is never called back. A 401 reply emits unauthorized() (the session then renews its token or signs
// out) and the request's callback is dropped. Every caller that waits for a callback must therefore also watch the
// session's changed() signal and recover there: re-issue the request once the session is signed in again, or end
// its pending work with an error text when the user was signed out. A caller that only waits for its callback
// hangs after a 401.
#pragma once

#include <QByteArray>
#include <QHash>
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

    // Cancels every pending request; none of their callbacks runs.
    void abortAll();

signals:
    // A reply carried HTTP status 401; its callback is not called.
    void unauthorized();

private:
    enum class Kind { SearchPoll, SearchRequestRead, Upload, Ordinary };
    struct Pending;

    bool admits(const WebsiteRequest& request, const QObject* context) const;
    void send(const std::shared_ptr<Pending>& pending);
    void finish(const std::shared_ptr<Pending>& pending);
    WebsiteTimeLimit limitFor(Kind kind) const;

    QNetworkAccessManager* m_manager;
    QUrl m_baseUrl;
    WebsiteTimeLimits m_limits;
    QHash<QNetworkReply*, std::shared_ptr<Pending>> m_inFlight;
};

}  // namespace zoravi::account
