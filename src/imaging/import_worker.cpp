#include "imaging/import_worker.h"

#include "imaging/load_preview.h"
#include "platform/large_allocations.h"

namespace zoravi {

ImportWorker::ImportWorker(const QString& path, QObject* parent)
    : QThread(parent)
    , m_path(path)
{
}

void ImportWorker::run()
{
    const Preview preview = loadPreview(m_path, [this](QImage band, int y, QSize previewSize) {
        emit progressiveBand(band, y, previewSize);
    });
    emit loaded(preview);
    // The decode's working buffers are gone; their space would stay with this thread's heap.
    platform::releaseFreedMemory();
}

}  // namespace zoravi

#include "moc_import_worker.cpp"
