// Loads the whole raster of a tiled source into one RGB888 image in the background when the machine has room for
// it, so that every view of a huge image can be painted from memory. All loaders of the process share one memory
// reservation; loads and the freeing of old rasters run on one low-priority thread.
#pragma once

#include "imaging/raster_source.h"
#include "platform/memory_status.h"

#include <QFutureWatcher>
#include <QImage>
#include <QMetaType>
#include <QObject>
#include <QTimer>

#include <functional>
#include <memory>

namespace zoravi {

enum class ResidentState : int { Idle = 0, Loading = 1, Resident = 2, OverBudget = 3, Failed = 4 };

using MemoryStatus = platform::MemoryStatus;

// The operating system's memory status.
MemoryStatus queryMemoryStatus();

// Bytes that resident rasters may take together: 0 with 1 GiB or less of free memory or free commit; otherwise
// the smallest of a quarter of the installed memory (at most 8 GiB) and half of what is free above 1 GiB.
quint64 residentBudget(const MemoryStatus& status);

// A whole source in memory, with the reservation of its bytes (released when the raster goes).
struct ResidentRaster {
    std::shared_ptr<const void> lease;
    QImage image;
};

struct RasterLoadJob;

class ResidentRasterLoader : public QObject {
    Q_OBJECT

public:
    using MemoryQuery = std::function<MemoryStatus()>;

    ResidentRasterLoader(QObject* parent, MemoryQuery memoryQuery);
    ~ResidentRasterLoader() override;

    // Retires the current raster and starts loading the new source (an empty pointer stops and clears).
    void setSource(std::shared_ptr<RasterSource> source);
    // True pauses a running load before its next chunk, so the visible tiles are read first.
    void setTilesPending(bool pending);

    ResidentState state() const { return m_state; }
    // Null whenever no raster is resident.
    const QImage& residentImage() const;

signals:
    void changed(zoravi::ResidentState state, int percent);

private:
    void start();
    void onProgressTimer();
    void onLoadFinished();
    void cancelJob();
    void setStatus(ResidentState state, int percent);

    MemoryQuery m_memoryQuery;
    std::shared_ptr<RasterSource> m_source;
    std::shared_ptr<ResidentRaster> m_raster;
    std::shared_ptr<RasterLoadJob> m_job;
    QFutureWatcher<void> m_watcher;
    QTimer m_progressTimer;
    quint64 m_generation = 0;
    quint64 m_jobGeneration = 0;
    bool m_running = false;
    bool m_tilesPending = false;
    ResidentState m_state = ResidentState::Idle;
    int m_percent = 0;
};

}  // namespace zoravi

Q_DECLARE_METATYPE(zoravi::ResidentState)
