// The computer home page: one card per place (desktop and drives). The grid shows at once; labels, icons and
// capacities are read on a shared two-thread pool, each card completes when its answer arrives, and a drive that
// has not answered within 5 s is marked as not responding. Capacities are read again on showing, at most every
// 30 s and never while an earlier read is outstanding.
#pragma once

#include "folders/computer_entry.h"

#include <QListWidget>
#include <QSet>

#include <functional>
#include <memory>

class QThreadPool;

namespace zoravi {

class ReceiverGuard;

// Shared by every computer home view: two threads, created on first refresh, never destroyed.
QThreadPool* computerInfoPool();

class ComputerHomeView : public QListWidget {
    Q_OBJECT

public:
    enum Role {
        DesktopRole = Qt::UserRole + 10,
        CapacityKnownRole = Qt::UserRole + 11,
        FreeBytesRole = Qt::UserRole + 12,
        TotalBytesRole = Qt::UserRole + 13,
        StatusTextRole = Qt::UserRole + 14,
    };
    using InfoReader = std::function<ComputerEntryInfo(const ComputerEntry&)>;

    explicit ComputerHomeView(QWidget* parent = nullptr);
    // For tests: other places and another reader (called on pool threads).
    ComputerHomeView(QWidget* parent, QList<ComputerEntry> entries, InfoReader reader);
    ~ComputerHomeView() override;

    void setFilterText(const QString& text);
    void refreshCapacities();

signals:
    void directoryRequested(QString directory);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void applyEntryInfo(const ComputerEntry& entry, int row, const ComputerEntryInfo& info);
    void markUnresponsive();

    QList<ComputerEntry> entries;
    QSet<QString> pending;
    qint64 lastRefreshMs = 0;
    QString filterText;
    InfoReader reader;
    std::shared_ptr<ReceiverGuard> guard;
};

}  // namespace zoravi
