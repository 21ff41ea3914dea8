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
    // Nothing is given back while the file is read; the decode's working buffers go back once the open is over.
    const platform::LargeWork work;
    const Preview preview = loadPreview(m_path, [this](QImage band, int y, QSize previewSize) {
        emit progressiveBand(band, y, previewSize);
    });
    emit loaded(preview);
}

}  // namespace zoravi

#include "moc_import_worker.cpp"
