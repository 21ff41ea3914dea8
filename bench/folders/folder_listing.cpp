// Lists a folder of 100,000 entries (mixed image and other files, some sub-folders) with listFolder, beside
// `ls -f | wc -l` on the same folder in the same run.
#include "bench_harness.h"

#include "folders/folder_listing.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    using namespace zoravi;
    const int runs = bench::runsFromArguments(argc, argv, 5);
    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;
    const char* suffixes[] = { "png", "JPG", "tif", "txt", "psd", "dat" };
    const QByteArray root = QFile::encodeName(dir.path());
    for (int i = 0; i < 100000; ++i) {
        const QByteArray name = root + "/entry-" + QByteArray::number(i) + "." + suffixes[i % 6];
        if (i % 100 == 0) {
            ::mkdir(name.constData(), 0755);
            continue;
        }
        const int fd = ::open(name.constData(), O_CREAT | O_WRONLY, 0644);
        if (fd < 0)
            return 1;
        ::close(fd);
    }

    qsizetype entries = 0;
    const bench::Timing ours = bench::timeRuns(runs, [&] {
        const FolderListing listing = listFolder(dir.path());
        entries = listing.files.size() + listing.directories.size();
    });
    std::printf("listed %lld entries\n", static_cast<long long>(entries));
    // The folder travels as a positional parameter, never inside the script text.
    const auto peer = bench::timePeer(runs, bench::findTool("sh"),
                                      { "-c", "ls -f \"$1\" | wc -l", "sh", dir.path() });
    bench::report("listFolder 100,000 entries", ours, peer, "ls -f | wc -l");
    return 0;
}
