// A downloaded release package as the updater unpacks it: the bytes are the archive, unpacked into a fresh
// staging folder with small caps so that a run stays cheap.
#include "fuzz_driver.h"

#include "support/zip_writer.h"
#include "update/zip_extractor.h"

#include <QDir>
#include <QFile>

using namespace zoravi;

ZORAVI_FUZZ_SEEDS(update_zip)
{
    // The trailing slash and the directory mode bits both mark this entry as a folder.
    test::ZipEntry folder;
    folder.name = "native/";
    folder.unixMode = 040755;
    test::ZipEntry program;
    program.name = "native/build/KorvexZoravi-app";
    program.data = QByteArray(600, 'p') + "program";
    program.deflate = true;
    test::ZipEntry notes;
    notes.name = "notes.txt";
    notes.data = "release notes";
    // A symbolic link by its mode bits, with its data as the target: it points outside the staging
    // folder.
    test::ZipEntry link;
    link.name = "native/link";
    link.data = "/etc";
    link.unixMode = 0120777;
    return { test::zipArchive({ folder, program, notes }), test::zipArchive({ notes }),
             test::zipArchive({ program, link }) };
}

ZORAVI_FUZZ_TARGET(update_zip)(const std::uint8_t* data, std::size_t size)
{
    const QString staging = zoravi::fuzz::scratchPath(QStringLiteral("update-zip"));
    // Clears what the previous run unpacked, so that the result depends on this input alone.
    QDir(staging).removeRecursively();
    if (!QDir().mkpath(staging))
        return 0;
    QFile archive(staging + QStringLiteral("/package.zip"));
    if (!archive.open(QIODevice::WriteOnly)
        || archive.write(reinterpret_cast<const char*>(data), qint64(size)) != qint64(size))
        return 0;
    // Flushes the archive to disk before extractZip opens it by name.
    archive.close();
    update::ExtractLimits limits;
    // 1 MiB for an entry and 4 MiB in total, so four entries of full size reach the total.
    limits.maxEntryBytes = 1 << 20;
    limits.maxTotalBytes = 4 << 20;
    // Refusing and unpacking are both fine, so the result is ignored; the run looks for crashes.
    update::extractZip(archive.fileName(), staging + QStringLiteral("/expanded"), nullptr, limits);
    return 0;
}
