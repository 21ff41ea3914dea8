// The elapsed-time text shown beside the results of a search: counts while the search is busy, freezes when it
// stops, continues from its first start when the same search becomes busy again.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

namespace zoravi::website {

class SearchTiming : public QObject {
    Q_OBJECT

public:
    explicit SearchTiming(QObject* parent = nullptr, int tickMs = 100);

    void setRunning(bool running);
    void reset();
    // Empty before the first start, "搜索中 …" while running, "搜索耗时 …" once stopped.
    QString text() const;

signals:
    void changed(const QString& text);

private:
    QElapsedTimer m_elapsed;
    QTimer m_tick;
    qint64 m_frozenMs = -1;
};

}  // namespace zoravi::website
