// Tells when another process ends, by its id, without polling: a pidfd watched by the event loop.
#pragma once

#include <QObject>

class QSocketNotifier;

namespace zoravi::platform {

class ProcessExitWatch : public QObject {
    Q_OBJECT

public:
    enum class Start { Watching, AlreadyGone, Failed };

    explicit ProcessExitWatch(QObject* parent = nullptr);
    ~ProcessExitWatch() override;

    // Starts watching pid. AlreadyGone: no such process exists; exited() is then never emitted.
    Start watch(qint64 pid);

signals:
    // Once, when the watched process has ended.
    void exited();

private:
    int m_fd = -1;
    QSocketNotifier* m_notifier = nullptr;
};

}  // namespace zoravi::platform
