// The WeChat side of QR-code sign-in: checks the sign-in page address the account API handed out, loads the page,
// finds the QR code id, loads the QR image and long-polls WeChat until the user confirms on the phone. Progress
// arrives as status texts and the QR image, the end as the authorization code or one failure text.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QSslConfiguration>
#include <QString>
#include <QTimer>
#include <QUrl>

class QNetworkAccessManager;
class QNetworkReply;

namespace zoravi::account {

// Where the WeChat open platform answers: the QR host (sign-in page and QR image) and the long-poll host, as
// https origins (no port means 443), and the TLS settings the flow trusts them with. Production uses the defaults;
// tests pass loopback stand-ins.
struct WechatEndpoints {
    QUrl qrOrigin = QUrl(QStringLiteral("https://open.weixin.qq.com"));
    QUrl longPollOrigin = QUrl(QStringLiteral("https://lp.open.weixin.qq.com"));
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
};

// Time limits and intervals in milliseconds.
struct WechatTimings {
    int pageTimeoutMs = 15000;  // sign-in page and QR image
    int pollTimeoutMs = 35000;
    int lifetimeMs = 180000;  // of one QR code, from start
    int pollIntervalMs = 1000;
    int reconnectDelayMs = 1500;
};

// The only address WeChat may send the user back to: the compiled-in service base URL with
// "/login/wechat/callback".
QUrl wechatCallbackUrl();

// The readers of WeChat's answers, as the flow applies them to every body it accepts.
// The QR code id the sign-in page names (8 to 128 of [A-Za-z0-9_-]); empty when it names none.
QString wechatQrId(const QByteArray& page);

struct WechatQrImage {
    bool acceptable = false;  // a PNG or JPEG whose header states a size within the limit
    QImage image;             // null when it is not acceptable or does not decode
};
WechatQrImage decodeWechatQrImage(const QByteArray& body);

struct WechatPollAnswer {
    int status = 0;  // the three-digit wx_errcode; 0 when the body states none or is too long
    QString authorizationCode;  // wx_code (8 to 256 of [A-Za-z0-9_-]) beside a status; else empty
};
WechatPollAnswer readWechatPoll(const QByteArray& body);

class WechatFlow : public QObject {
    Q_OBJECT

public:
    static constexpr qsizetype MaxPageBytes = 524288;
    static constexpr qsizetype MaxPollBytes = 8192;
    static constexpr int MaxReconnects = 3;
    static constexpr int MaxImageSide = 2048;

    explicit WechatFlow(QObject* parent = nullptr, WechatEndpoints endpoints = {}, WechatTimings timings = {});
    // Ends the flow without any signal.
    ~WechatFlow() override;

    // Stops anything running, checks authUrl against state and starts; every outcome arrives by the signals.
    virtual void start(const QUrl& authUrl, const QString& state);
    // Ends the flow silently.
    virtual void stop();

    // One long-poll request carrying last (omitted when 0); nothing without a QR id.
    void poll(int last);

    // Tests decide when the QR code's lifetime ends instead of racing a real one.
    bool expiryPendingForTesting() const { return m_expiryTimer.isActive(); }
    void expireForTesting() { expire(); }

signals:
    void imageReady(const QImage& image);
    void statusChanged(const QString& text);
    void authorized(const QString& code);
    void failed(const QString& text);

private:
    enum class Step { Page, Image, Poll };

    bool isWechatUrl(const QUrl& url) const;
    bool isValidSignInUrl(const QUrl& authUrl, const QString& state) const;
    void fetch(const QUrl& url, Step step);
    void onFetched(QNetworkReply* reply, Step step, const QByteArray& body);
    void pageStep(const QByteArray& body);
    void imageStep(const QByteArray& body);
    void pollStep(const QByteArray& body);
    // Runs poll(last) after delayMs unless the flow was stopped or restarted meanwhile.
    void pollLater(int delayMs, int last);
    void fail(const QString& text);
    void expire();

    WechatEndpoints m_endpoints;
    WechatTimings m_timings;
    QNetworkAccessManager* m_manager;
    QPointer<QNetworkReply> m_reply;
    QTimer m_expiryTimer;
    QUrl m_pageUrl;
    QString m_qrId;
    quint64 m_generation = 0;
    int m_reconnects = 0;
};

}  // namespace zoravi::account
