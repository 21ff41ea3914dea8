// The large clickable card of the transfer page that stands for the ticked receiving computers: a drop invitation
// while nothing is sent, the batch's total progress, sizes and remaining time while it runs, and the completion text
// when it is done.
#pragma once

#include "transfer/panel/batch_stats.h"
#include "transfer/panel/status_texts.h"

#include <QElapsedTimer>
#include <QString>
#include <QWidget>

#include <functional>

class QLabel;
class QProgressBar;
class QTimer;

namespace zoravi::transfer {

class ConnectionCard : public QWidget {
    Q_OBJECT

public:
    explicit ConnectionCard(QWidget* parent = nullptr);

    // title names the receiving computer or computers, key the batch the progress belongs to (a new key starts a new
    // speed history). Clears the status text: callers set it again afterwards.
    void setSummary(const QString& title, bool online, const BatchStats& progress, const QString& key);
    // An extra status line from the panel; empty for none.
    void setStatusText(const QString& text);
    void setDropHighlighted(bool on);

    bool isDropHighlighted() const { return m_dropHighlighted; }
    QString statusText() const { return m_statusText; }

    // The millisecond clock the speed history reads; empty for the card's own monotonic clock. The periodic refresh
    // is the child QTimer named "transferCardRefresh", which tests fire themselves.
    void setClockForTesting(std::function<qint64()> nowMs);

signals:
    void clicked();

protected:
    bool event(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void applyState();
    void refreshInfo();
    void tick();
    // "“name”已中断：…" for the batch's first interruption (what it waits for, else why), else the reason a file of it
    // ended; empty for none.
    QString reasonText() const;
    qint64 nowMs() const;

    QLabel* m_progressText = nullptr;
    QLabel* m_idlePrompt = nullptr;
    QLabel* m_status = nullptr;
    QLabel* m_reason = nullptr;
    QLabel* m_info = nullptr;
    QProgressBar* m_progress = nullptr;
    QTimer* m_timer = nullptr;
    bool m_dropHighlighted = false;
    bool m_allDone = false;
    bool m_idle = true;
    QString m_statusText;
    QString m_summary;
    QString m_key;
    BatchStats m_progressData;
    RateHistory m_rateHistory;
    QElapsedTimer m_clock;
    std::function<qint64()> m_testClock;
};

// formatBytes without its zero decimals and spaces: 2GB, 3MB, 1.5MB, 512B.
QString compactBytes(qint64 bytes);

}  // namespace zoravi::transfer
