#include "service/jobs/zip_writer.h"

#include <QByteArray>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <archive.h>
#include <archive_entry.h>

#include <memory>

namespace zoravi::service {
namespace {

struct ArchiveFree {
    void operator()(archive* writer) const { archive_write_free(writer); }
};
struct EntryFree {
    void operator()(archive_entry* entry) const { archive_entry_free(entry); }
};

}  // namespace

bool writeZip(const QList<ZipMember>& members, const QString& target, QString* error)
{
    std::unique_ptr<archive, ArchiveFree> writer(archive_write_new());
    const QByteArray targetName = QFile::encodeName(target);
    if (!writer || archive_write_set_format_zip(writer.get()) != ARCHIVE_OK
        || archive_write_zip_set_compression_deflate(writer.get()) != ARCHIVE_OK
        || archive_write_open_filename(writer.get(), targetName.constData()) != ARCHIVE_OK) {
        *error = QStringLiteral("cannot write the archive %1").arg(target);
        return false;
    }
    QByteArray buffer(1 << 16, '\0');
    for (const ZipMember& member : members) {
        QFile input(member.path);
        if (!input.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("cannot read %1").arg(member.path);
            return false;
        }
        const qint64 size = input.size();
        std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
        const QByteArray name = member.name.toUtf8();
        archive_entry_set_pathname_utf8(entry.get(), name.constData());
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_perm(entry.get(), member.permissions);
        archive_entry_set_size(entry.get(), size);
        // Without a time the entry is dated 1980-01-01, the earliest a ZIP can say.
        archive_entry_set_mtime(entry.get(), QFileInfo(input).lastModified().toSecsSinceEpoch(), 0);
        if (archive_write_header(writer.get(), entry.get()) != ARCHIVE_OK) {
            *error = QStringLiteral("cannot add %1 to the archive").arg(member.name);
            return false;
        }
        qint64 written = 0;
        while (written < size) {
            const qint64 got = input.read(buffer.data(), qMin<qint64>(buffer.size(), size - written));
            if (got <= 0 || archive_write_data(writer.get(), buffer.constData(), size_t(got)) != got) {
                *error = QStringLiteral("cannot add %1 to the archive").arg(member.name);
                return false;
            }
            written += got;
        }
    }
    if (archive_write_close(writer.get()) != ARCHIVE_OK) {
        *error = QStringLiteral("cannot finish the archive %1").arg(target);
        return false;
    }
    return true;
}

}  // namespace zoravi::service
