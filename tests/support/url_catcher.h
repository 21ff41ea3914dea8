// Catches the URLs a component hands to the desktop (QDesktopServices::openUrl) instead of starting another
// program; installed for one scheme for as long as it lives.
#pragma once

#include <QList>
#include <QObject>
#include <QUrl>

namespace zoravi::test {

class UrlCatcher : public QObject {
    Q_OBJECT

public:
    explicit UrlCatcher(const QString& scheme = QStringLiteral("file"));
    ~UrlCatcher() override;

    QList<QUrl> urls;

public slots:
    void open(const QUrl& url);

private:
    QString scheme;
};

}  // namespace zoravi::test
