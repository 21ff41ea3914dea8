// Opens the original website of a search result in the user's browser, asking the service for the link (read
// from the original file's notes) when the row carries none, and reads, starts or pauses the material library's
// metadata pass for the administrator account. Every outcome is one short text through message().
//
// A request refused with HTTP 401 is sent again by the gateway after the session's renewal; a sign-out or a change
// of account ends whatever is pending.
#pragma once

#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

class QWidget;

namespace zoravi::account {
class Session;
}

namespace zoravi::website {

// The row's "source_url" when it is a usable http or https link of a website that may be linked to; else empty.
QUrl originalSiteUrl(const QJsonObject& object);
// A JSON number member rounded to a whole number, "—" otherwise.
QString countText(const QJsonObject& object, const QString& name);
// The text that reports the metadata pass's "status", "index" or "pause" answer, device by device and library by
// library.
QString metadataStatusText(const QString& action, const QByteArray& body);
// The account allowed to operate the metadata pass (a build setting).
qint64 metadataAdministratorId();

class MetadataController : public QObject {
    Q_OBJECT

public:
    static constexpr int MaxCachedReplies = 4096;

    MetadataController(account::Session& session, QObject* parent = nullptr);

    // Opens the result's original website, from the row, from an earlier answer or after asking the service.
    void openSource(const QString& search, const QJsonObject& row, QWidget* anchor);
    // "status", "index" or "pause"; only for the administrator account.
    void operate(const QString& action);
    // Drops every answer cached or still awaited.
    void reset();

    // Reports the outcome for object (a row or a source answer): opens its link or says why there is none.
    void openSourceUrl(const QJsonObject& object, QWidget* anchor);

    // For tests.
    bool isBusy() const { return m_busy; }
    int cachedReplyCount() const { return int(m_sourceReplies.size()); }
    bool isPending(const QString& search, const QString& ref) const;

signals:
    void message(const QString& text);

private:
    // A source request in flight.
    struct PendingSource {
        QString search;
        QString ref;
        QPointer<QWidget> anchor;
    };

    void onSessionChanged();
    void replaceContext();
    void sendSource(const QString& key);
    void sendOperate();
    void onSourceReply(const QString& key, const QByteArray& body, const QString& error);
    void onOperateReply(const QString& action, const QByteArray& body, const QString& error);

    account::Session* m_session;
    QObject* m_requestContext = nullptr;
    qint64 m_userId;
    QHash<QString, QJsonObject> m_sourceReplies;
    QHash<QString, PendingSource> m_pendingSources;
    bool m_busy = false;
    QString m_operateAction;
};

}  // namespace zoravi::website
