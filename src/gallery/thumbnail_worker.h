// The background thread that makes the pictures of one file list: indexes the user can see go first, then the
// background queue; a quick decode that gives nothing comes back for a full decode, which runs when background work
// is done or at the latest after 32 quick decodes. A full decode that overruns its time budget is put off until
// every other file is done and then runs without one, so one file never stalls a folder. One decode at a time; the
// lock is never held while decoding.
#pragma once

#include <QImage>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QSet>
#include <QStringList>
#include <QThread>
#include <QWaitCondition>

#include <chrono>
#include <deque>

namespace zoravi {

class ThumbnailWorker : public QThread {
    Q_OBJECT

public:
    ThumbnailWorker(QStringList files, QObject* parent = nullptr);
    // Neither stops nor waits: the owner stops the thread and waits for it first.
    ~ThumbnailWorker() override;

    void enqueue(int index);
    // The indexes the user sees now, in order; visible work no longer wanted goes back to the background.
    void setVisibleIndexes(const QList<int>& indexes);
    void prioritize(int index);
    // Asks the thread to end; does not wait.
    void stop();
    // The time a first full decode may take (default 3 s); set before start.
    void setDecodeBudget(std::chrono::milliseconds budget) { decodeBudget = budget; }

signals:
    // A null image with a refusal: the file's data is cut short or damaged, for this reason.
    void thumbnailReady(int index, QImage image, QString refusal);

protected:
    void run() override;

private:
    // Background entries are removed lazily: an entry counts only while its ticket is the index's current one.
    struct Ticket {
        int index;
        quint64 ticket;
    };

    bool inRange(int index) const { return index >= 0 && index < files.size(); }
    void pushBackground(int index);
    void dropBackground(int index);
    bool popBackground(int* index);
    void makeVisible(int index);

    const QStringList files;
    QMutex mutex;
    QWaitCondition wakeUp;
    std::deque<int> visibleQueue;
    std::deque<Ticket> backgroundQueue;
    std::deque<int> retryQueue;
    std::deque<int> slowQueue;  // full decodes that overran the budget, retried last
    std::chrono::milliseconds decodeBudget { 3000 };
    QSet<int> known;
    QSet<int> visiblePending;
    QHash<int, quint64> backgroundPending;  // index -> its live ticket
    quint64 nextTicket = 0;
};

}  // namespace zoravi
