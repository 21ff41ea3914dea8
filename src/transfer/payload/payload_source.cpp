#include "transfer/payload/payload_source.h"

#include "transfer/payload/folder2_reader.h"
#include "transfer/payload/folder_input.h"
#include "transfer/payload/path_guard.h"
#include "transfer/payload/stream_reader.h"

#include <QFile>
#include <QDebug>
#include <QFileInfo>

namespace zoravi::transfer {

namespace {

// Through the held folder chain and checked against the prepared size and time, like every other reader: the path
// is not trusted a second time, and a FIFO or a link put in the file's place is refused without blocking.
std::unique_ptr<QIODevice> openPlainSource(const File& file)
{
    auto plain = std::make_unique<QFile>();
    if (file.path.isEmpty())
        return plain;
    const QString path = longPath(file.path);
    const QFileInfo info(path);
    PathAttributes expected;
    expected.size = file.size;
    expected.modified = file.modified + windowsMilliseconds(0);  // the plain File keeps Unix milliseconds
    PathGuard guard;
    if (!guard.hold(info.absolutePath(), info.fileName(), NameRules::Local) || !guard.openRead(*plain, path, expected))
        plain->close();
    return plain;
}

}  // namespace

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
        device = openPlainSource(file);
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
