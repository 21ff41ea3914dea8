// The one signed-in account of the running program: password and WeChat QR sign-in, the remembered session and
// its renewal, the user's profile, and the two authenticated channels (website gateway and transfer RPC) through
// which every other online part talks to the web service. Every change is announced by the one changed() signal;
// listeners read the state again through the accessors.
#pragma once

#include "account/avatar_loader.h"
#include "account/client.h"
#include "account/profile.h"
#include "account/service.h"
#include "account/website_service.h"

#include <QByteArray>
#include <QImage>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>

namespace zoravi::account {

class WechatFlow;

// Renewal intervals in milliseconds; tests shorten them.
struct SessionTimings {
    int renewIntervalMs = 300000;
    int firstRetryDelayMs = 2000;
    int maxRetryDelayMs = 60000;
};

class Session : public QObject {
    Q_OBJECT

public:
    static constexpr int DiagnosticsTimeoutMs = 3000;

    // sessionPath empty: the default stored-session file. flow null: the session makes its own WeChat flow. Sends
    // nothing and reads no file; restore() does that.
    Session(QObject* parent, const QString& sessionPath, const QUrl& baseUrl, int timeoutMs,
            WechatFlow* flow = nullptr, SessionTimings timings = {});
    // Sends nothing and leaves the stored file in place, so the next start restores the session.
    ~Session() override;

    bool isSignedIn() const { return m_profile.id > 0; }
    qint64 userId() const { return m_profile.id; }
    const Profile& profile() const { return m_profile; }
    // A sign-in or a renewal is running.
    bool isBusy() const { return m_busy; }
    // The last user-visible status or error text, empty when none.
    const QString& statusText() const { return m_statusText; }
    bool hasToken() const { return !m_token.isEmpty(); }
    // The text shown under the QR code, and the QR code itself (null when none).
    const QString& wechatStatus() const { return m_wechatStatus; }
    const QImage& wechatImage() const { return m_wechatImage; }
    // False once the service answered the last QR request by saying it offers no WeChat sign-in; the reason is
    // then the WeChat status, and the status text stays empty, as nothing went wrong.
    bool wechatOffered() const { return m_wechatOffered; }
    // The signed-in user's avatar, null while none is loaded (the interface then draws a placeholder).
    const QImage& avatarImage() const { return m_avatar.image(); }
    // For tests: the avatar download of this session.
    const AvatarLoader& avatarLoader() const { return m_avatar; }

    // Password sign-in by phone number or user name.
    void signIn(const QString& account, const QString& password);
    // WeChat QR sign-in; the QR code and its status arrive through changed().
    void startWechatSignIn();
    // Stops a sign-in, or a renewal that runs while not signed in.
    void cancel();
    // Reads the display name again (the profile popup calls it when it opens).
    void requestDisplayProfile();

    // One website or cloud request with the current token. Signed out, the callback runs before this returns
    // with an empty body, status 0 and a text asking the user to sign in.
    void request(const WebsiteRequest& request, QObject* context, WebsiteCallback callback);
    // One transfer call with the current token; "diagnostics-report" calls go through their own short-lived
    // client and "heartbeat" calls through one of their own, so that stuck task calls never hold the heartbeat
    // back. Signed out, the callback runs before this returns with an empty object and a sign-in text.
    void rpc(const QJsonObject& body, QObject* context, RpcCallback callback);

    // Starts one renewal when a token is held and nothing runs; the profile and balance are read again too.
    void refresh();
    // Loads the remembered session and renews it; nothing while busy or signed in.
    void restore();
    // Ends the session: tells the service to forget the remembered session, cancels every pending call, clears
    // the state and removes the stored file.
    void signOut();

    // For tests: the timers and the delay the next retry will wait.
    const QTimer& renewTimer() const { return m_renewTimer; }
    const QTimer& retryTimer() const { return m_retryTimer; }
    int retryDelayMs() const { return m_retryDelayMs; }

signals:
    void changed();

private:
    void onClientCompleted(const QString& tag, int status, const QJsonObject& data, const QString& error);
    void onDisplayProfile(const QString& tag, int status, const QJsonObject& data, const QString& error);
    void onWechatAuthorized(const QString& code);
    void onUnauthorized();
    void acceptToken(const QString& tag, const QJsonObject& data);
    void acceptProfile(const QJsonObject& data);
    void startRenewal();
    void persist();
    void retryLater(const QString& error);
    // Ends the operation under way with message as the status text; wechatStatus stays under the QR code.
    void fail(const QString& message, bool signOutToo, const QString& wechatStatus = {});

    Client m_client;
    Client m_displayProfileClient;
    Client m_forgetClient;
    Service m_transfer;
    Service m_diagnostics;
    Service m_heartbeat;
    WebsiteService m_gateway;
    AvatarLoader m_avatar;
    bool m_wantDisplayProfile = false;
    // A 401 of the display profile already led to one renewal; a second one stops asking instead of renewing
    // again, which would loop for as long as the service refuses the display profile alone.
    bool m_displayProfileRenewed = false;
    WechatFlow* m_flow;
    QString m_sessionPath;
    SessionTimings m_timings;
    QTimer m_renewTimer;
    QTimer m_retryTimer;
    int m_retryDelayMs;
    bool m_renewingAfterUnauthorized = false;
    // Times the running renewal was sent again after its answer was lost.
    int m_renewalResends = 0;
    QByteArray m_token;
    qint64 m_tokenUserId = 0;
    QByteArray m_refreshToken;
    Profile m_profile;
    QString m_statusText;
    QString m_wechatState;
    QString m_wechatStatus;
    QImage m_wechatImage;
    bool m_wechatOffered = true;
    bool m_busy = false;
};

}  // namespace zoravi::account
