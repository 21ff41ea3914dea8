// Small pictures of the image files in the transfer lists. A row asks by its id and the file's path and gets the
// finished picture or, for now, the generic file icon; pictures are made in the background one at a time and
// announced by row id.
#pragma once

#include <QHash>
#include <QIcon>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QThreadPool>

namespace zoravi::transfer {

class Thumbnails : public QObject {
    Q_OBJECT

public:
    static constexpr int maxPending = 32;
    static constexpr int maxIcons = 128;

    explicit Thumbnails(QObject* parent = nullptr);
    // Waits for a running render to finish.
    ~Thumbnails() override;

    // The finished picture of that row, else the style's file icon (queuing an image file when there is room).
    QIcon icon(const QString& id, const QString& path);
    // Forgets every picture and request; a render under way finishes and its result is dropped.
    void clear();

    int pendingCount() const { return int(m_pending.size()); }
    int cachedCount() const { return int(m_icons.size()); }

signals:
    void ready(const QString& id);

private:
    struct Request {
        QString id;
        QString path;
    };

    void next();

    QThreadPool m_pool;
    QHash<QString, QIcon> m_icons;
    QList<Request> m_queue;
    QSet<QString> m_pending;
    bool m_busy = false;
    qint64 m_generation = 0;
};

}  // namespace zoravi::transfer
