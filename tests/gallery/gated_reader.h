// A preview reader for the dialog tests that reads real files with the real decoder, but only once the test lets
// each read through: it logs which paths were asked for and how many reads ever ran at once.
#pragma once

#include "gallery/preview_reader.h"

#include <QMutex>
#include <QStringList>
#include <QWaitCondition>

#include <algorithm>
#include <memory>

namespace zoravi::test {

class GatedReader {
public:
    GatedReader() = default;
    // Lets everything through, so that no pool thread stays blocked after the test.
    ~GatedReader() { open(); }
    GatedReader(const GatedReader&) = delete;
    GatedReader& operator=(const GatedReader&) = delete;

    // Lets that many more reads finish (reads wait at the gate until then).
    void release(int count = 1)
    {
        QMutexLocker lock(&state->mutex);
        state->permits += count;
        state->changed.wakeAll();
    }
    void open()
    {
        QMutexLocker lock(&state->mutex);
        state->permits = 1 << 30;
        state->changed.wakeAll();
    }
    QStringList requested() const
    {
        QMutexLocker lock(&state->mutex);
        return state->requested;
    }
    int running() const
    {
        QMutexLocker lock(&state->mutex);
        return state->running;
    }
    int mostAtOnce() const
    {
        QMutexLocker lock(&state->mutex);
        return state->mostAtOnce;
    }

    // The reader to hand to a dialog; it shares this gate and may outlive it.
    PreviewReader reader() const
    {
        std::shared_ptr<State> shared = state;
        return [shared](const QString& path) {
            {
                QMutexLocker lock(&shared->mutex);
                shared->requested.append(path);
                ++shared->running;
                shared->mostAtOnce = std::max(shared->mostAtOnce, shared->running);
                while (shared->permits == 0)
                    shared->changed.wait(&shared->mutex);
                --shared->permits;
            }
            Preview preview = readPreview(path);
            QMutexLocker lock(&shared->mutex);
            --shared->running;
            return preview;
        };
    }

private:
    struct State {
        mutable QMutex mutex;
        QWaitCondition changed;
        QStringList requested;
        int permits = 0;
        int running = 0;
        int mostAtOnce = 0;
    };
    std::shared_ptr<State> state = std::make_shared<State>();
};

}  // namespace zoravi::test
