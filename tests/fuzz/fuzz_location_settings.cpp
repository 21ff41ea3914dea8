// The settings files read at start-up beside the appearance: the folder library's recent locations and saved folders,
// and the indexing mode. Whatever the file holds, at most two distinct recent locations and distinct saved folders
// come out, each in the cleaned absolute form a stored location takes, and the mode is one of the three.
#include "fuzz_driver.h"

#include "folders/folder_library.h"
#include "folders/location_save_queue.h"
#include "indexing/indexing_settings.h"

#include <QFile>
#include <QSet>

#include <cstdlib>

using namespace zoravi;

namespace {

bool storedForm(const QString& path)
{
    return !path.isEmpty() && normalizedLocationPath(path) == path;
}

}  // namespace

ZORAVI_FUZZ_SEEDS(location_settings)
{
    return {
        QByteArray("[folderLibrary]\nrecent\\1\\path=/home/u/a.tif\nrecent\\1\\isFolder=false\n"
                   "recent\\2\\path=/home/u\nrecent\\2\\isFolder=true\nrecent\\size=2\n"
                   "folders\\1\\path=/home/u/%U82B1%U578B\nfolders\\2\\path=/home/u/../u/x/\nfolders\\size=2\n"),
        QByteArray("[folderLibrary]\nrecent\\size=3\nrecent\\3\\path=relative/x\nfolders\\size=1\n"
                   "folders\\1\\path=@Variant(\\0\\0\\0\\n\\0\\0\\0\\x4\\0/\\0x)\n"),
        QByteArray("[indexing]\nmode=full\n"),
        QByteArray("[indexing]\r\nmode=@ByteArray(off)\r\n[folderLibrary]\r\nfolders\\size=0\r\n"),
    };
}

ZORAVI_FUZZ_TARGET(location_settings)(const std::uint8_t* data, std::size_t size)
{
    // A new name per input: QSettings keeps parsed files cached by path, size and modification time.
    static int counter = 0;
    const QString path = fuzz::scratchPath(QStringLiteral("locations-%1.ini").arg(counter++));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return 0;
    file.write(reinterpret_cast<const char*>(data), qint64(size));
    file.close();
    {
        const FolderLibrary library(nullptr, nullptr, {}, path);
        const QList<RecentLocation>& recent = library.recentLocations();
        if (recent.size() > 2 || (recent.size() == 2 && recent.first().path == recent.last().path))
            std::abort();
        for (const RecentLocation& location : recent) {
            if (!storedForm(location.path))
                std::abort();
        }
        const QStringList& folders = library.savedFolders();
        if (QSet<QString>(folders.cbegin(), folders.cend()).size() != folders.size())
            std::abort();
        for (const QString& folder : folders) {
            if (!storedForm(folder))
                std::abort();
        }
    }
    const IndexingSettings indexing(path);
    if (indexing.mode() < IndexingSettings::Slow || indexing.mode() > IndexingSettings::Off)
        std::abort();
    QFile::remove(path);
    return 0;
}
