// Removes what has run out from the store: expired access and refresh tokens, desktop sessions without a token,
// the sealed successors of tokens rotated longer ago than the rotation grace, expired sign-in states and tickets,
// original-download grants and sessions, forgotten counts of failed sign-ins, finished transfer tasks past their
// keeping time with their diagnostics, and searches past their keeping time with their result rows. A pass
// runs at start and then every interval, as small batches (each its own short transaction) with the event loop
// served between them, so that requests never wait behind it.
#pragma once

#include <QObject>

class QTimer;

namespace zoravi::service {

struct ServiceConfig;
class Store;

class ExpirySweeper : public QObject {
    Q_OBJECT

public:
    // Rows one batch removes at most.
    static constexpr int BatchRows = 500;

    ExpirySweeper(Store& store, const ServiceConfig& config, QObject* parent = nullptr);

    // A pass now (unless one is running), then one every config.expirySweepMs.
    void start();
    void runPass();
    bool running() const { return m_step >= 0; }
    // Rows removed, and successors cleared.
    qint64 removedRows() const { return m_removed; }

signals:
    void passFinished();

private:
    void nextBatch();
    // One batch of one step; true when the batch was full, so that more may be left.
    bool runStep(int step);
    bool removeSearches(qint64 before);

    Store& m_store;
    const ServiceConfig& m_config;
    QTimer* m_timer = nullptr;
    int m_step = -1;
    qint64 m_passTime = 0;
    qint64 m_removed = 0;
};

}  // namespace zoravi::service
