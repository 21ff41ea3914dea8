#include "service/jobs/zip_writer.h"

#include <QByteArray>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <archive.h>
#include <archive_entry.h>

#include <locale.h>
#include <memory>

namespace zoravi::service {
namespace {

struct ArchiveFree {
    void operator()(archive* writer) const { archive_write_free(writer); }
};
struct EntryFree {
    void operator()(archive_entry* entry) const { archive_entry_free(entry); }
};

// Makes the calling thread's character conversions UTF-8 for a scope: libarchive converts entry names through the
// current locale, and under the POSIX one (LANG unset) a UTF-8 name does not convert. Other threads keep theirs.
class Utf8NamesScope {
public:
    Utf8NamesScope()
    {
        // Made once, never freed, only read. C.UTF-8 is built into the C library; without it the locale stays.
        static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        if (utf8)
            m_previous = ::uselocale(utf8);
    }
    ~Utf8NamesScope()
    {
        if (m_previous)
            ::uselocale(m_previous);
    }
    Utf8NamesScope(const Utf8NamesScope&) = delete;
    Utf8NamesScope& operator=(const Utf8NamesScope&) = delete;

private:
    locale_t m_previous = nullptr;
};

}  // namespace

bool writeZip(const QList<ZipMember>& members, const QString& target, QString* error)
{
    // Names are written as UTF-8 and flagged as such, whatever the locale the service was started in.
    const Utf8NamesScope utf8Names;
    std::unique_ptr<archive, ArchiveFree> writer(archive_write_new());
    const QByteArray targetName = QFile::encodeName(target);
    if (!writer || archive_write_set_format_zip(writer.get()) != ARCHIVE_OK
        || archive_write_set_format_option(writer.get(), "zip", "hdrcharset", "UTF-8") != ARCHIVE_OK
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
