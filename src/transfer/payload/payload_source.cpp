#include "transfer/payload/payload_source.h"

#include "transfer/payload/folder2_reader.h"
#include "transfer/payload/folder_input.h"
#include "transfer/payload/stream_reader.h"

#include <QFile>
#include <QDebug>

namespace zoravi::transfer {

std::unique_ptr<QIODevice> openSource(const File& file, const CancelFlag& cancel)
{
    std::unique_ptr<QIODevice> device;
    if (file.name.endsWith(fileStreamSuffix)) {
        device = std::make_unique<stream::Reader>(file, cancel);
    } else if (file.name.endsWith(folder2SourceSuffix)) {
        device = std::make_unique<folder2::Reader>(file, cancel);
        if (!device->isOpen())
            qWarning().noquote() << "Folder source open:" << device->errorString();
    } else if (isFolder(file)) {
        device = std::make_unique<FolderInput>(file, cancel);
    } else {
        auto plain = std::make_unique<QFile>(file.path);
        if (!file.path.isEmpty())
            plain->open(QIODevice::ReadOnly);
        device = std::move(plain);
    }
    if (!device->isOpen())
        return nullptr;
    return device;
}

File prepareFolder(const QString& path, const QString& id, qint64 userId, const CancelFlag& cancel,
                   const folder2::Progress& progress)
{
    return folder2::buildIndex(path, id, userId, cancel, progress);
}

}  // namespace zoravi::transfer
