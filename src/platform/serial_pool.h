// A thread pool of one thread: jobs run one after another in the order they came, off the GUI thread. As a
// function-local static it joins its job in progress when the statics are destroyed at exit.
#pragma once

#include <QThread>
#include <QThreadPool>

namespace zoravi {

class SerialPool : public QThreadPool {
public:
    explicit SerialPool(QThread::Priority priority = QThread::InheritPriority)
    {
        setMaxThreadCount(1);
        setThreadPriority(priority);
    }
};

}  // namespace zoravi
