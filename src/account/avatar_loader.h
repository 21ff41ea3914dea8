// The signed-in user's avatar: the address checked against the avatar hosts, downloaded within a size and time
// limit without redirects or any cache, decoded straight to a small image; and the round picture drawn from it
// (or a placeholder figure) for the avatar button and the profile popup.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QNetworkAccessManager>
#include <QObject>
#include <QPixmap>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <memory>

class QNetworkReply;

namespace zoravi::account {

// Who may serve avatars, and how long a download may take. Production uses the defaults; tests pass their own.
struct AvatarHosts {
    QUrl compiledInService;  // empty: the compiled-in service base URL
    QString imageHost = QStringLiteral("images.korvexai.com");
    QString cdnHost = QStringLiteral("cdn.korvexai.com");
    QString wechatDomain = QStringLiteral("qlogo.cn");  // and its subdomains
    int timeoutMs = 10000;
};

class AvatarLoader : public QObject {
    Q_OBJECT

public:
    static constexpr qsizetype MaxBytes = 2097152;
    static constexpr int MaxSourceSide = 2048;
    static constexpr int MaxImageSide = 128;

    AvatarLoader(QObject* parent, QUrl baseUrl, AvatarHosts hosts = {});
    // Drops a download in flight without a signal.
    ~AvatarLoader() override;

    // The address an avatar text stands for under the host policy; empty when refused.
    QUrl allowedUrl(const QString& avatarUrl) const;

    // Downloads the avatar of the address; an unchanged address that is loading or loaded is left alone.
    void load(const QString& avatarUrl);
    void clear();

    const QImage& image() const { return m_image; }
    const QUrl& currentUrl() const { return m_currentUrl; }
    bool isLoading() const { return !m_reply.isNull(); }

signals:
    // The image was cleared or replaced.
    void changed();

private:
    void finish(QNetworkReply* reply, quint64 generation, const std::shared_ptr<QByteArray>& buffer);

    QNetworkAccessManager m_manager;
    QUrl m_baseUrl;
    AvatarHosts m_hosts;
    QUrl m_currentUrl;
    QPointer<QNetworkReply> m_reply;
    QImage m_image;
    quint64 m_generation = 0;
};

// A PNG or JPEG of at most 2048 x 2048, decoded directly at its size fitted into 128 x 128; null for anything else.
QImage decodeAvatar(const QByteArray& bytes);

// The round avatar of logical size size x size at the device pixel ratio, in the current theme's colours; a null
// image gives the placeholder figure.
QPixmap avatarPixmap(const QImage& image, int size, double devicePixelRatio);

}  // namespace zoravi::account
