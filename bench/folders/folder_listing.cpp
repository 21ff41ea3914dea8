// Lists a folder of 100,000 entries (mixed image and other files, some sub-folders) with listFolder, beside
// `ls -f | wc -l` on the same folder, the two taking turns run by run: once in this process, once as a whole
// process of its own (this program started with --list FOLDER, which lists and prints the count).
#include "bench_harness.h"

#include "folders/folder_listing.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    using namespace zoravi;
    if (argc == 3 && std::strcmp(argv[1], "--list") == 0) {
        const FolderListing listing = listFolder(QFile::decodeName(argv[2]));
        std::printf("%lld\n", static_cast<long long>(listing.files.size() + listing.directories.size()));
        return 0;
    }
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
    // The folder travels as a positional parameter, never inside the script text.
    const QString shell = bench::findTool("sh");
    const QStringList peerArguments { "-c", "ls -f \"$1\" | wc -l", "sh", dir.path() };
    const bench::PairedTiming inProcess = bench::timeAlternating(runs, [&] {
        const FolderListing listing = listFolder(dir.path());
        entries = listing.files.size() + listing.directories.size();
    }, shell, peerArguments);
    std::printf("listed %lld entries\n", static_cast<long long>(entries));
    bench::report("listFolder 100,000 entries, in process", inProcess.ours, inProcess.peer, "ls -f | wc -l");

    const QString self = QFileInfo(QString::fromLocal8Bit(argv[0])).absoluteFilePath();
    const bench::PairedTiming wholeProcess = bench::timeAlternating(
        runs, bench::outsideProgram(self, { "--list", dir.path() }), bench::outsideProgram(shell, peerArguments));
    bench::report("listFolder 100,000 entries, whole process", wholeProcess.ours, wholeProcess.peer, "ls -f | wc -l");
    return 0;
}
