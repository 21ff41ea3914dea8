/*
 * Unpacks a ZIP archive into a folder it creates, and separately makes a file executable once its
 * digest matches. The archive is read twice: readCentralDirectory parses and checks the records of
 * all entries before any entry is written, then extractEntries lets libarchive decompress the data
 * and holds each entry it reports to the parsed record of the same name. Helpers signal a problem
 * by throwing Refusal; extractZip catches it, removes the folder and returns the reason. Extracted
 * files get no execute permission until grantExecutableIfVerified adds it.
 */
#include "update/zip_extractor.h"

#include "platform/running_sha256.h"
#include "platform/unique_fd.h"
#include "platform/utf8_names_scope.h"
#include "platform/write_all.h"

#include <QByteArrayList>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QStringDecoder>

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace zoravi::update {
namespace {

constexpr quint32 EndOfCentralSignature = 0x06054b50;
constexpr quint32 CentralSignature = 0x02014b50;
constexpr quint32 LocalSignature = 0x04034b50;
constexpr qint64 EndRecordSize = 22;
constexpr qint64 CentralHeaderSize = 46;
constexpr qint64 LocalHeaderSize = 30;
// The comment length is a 16-bit field, so the end record starts within the last 22 + 65535 =
// 65557 bytes of the file.
constexpr qint64 MaxCommentSize = 65535;
// Far above what 512 entries with sane names and extra fields need, far below what hurts.
constexpr qint64 MaxCentralDirectoryBytes = 4 * 1024 * 1024;
constexpr int MaxNameBytes = 1024;

constexpr quint16 FlagEncrypted = 0x0001;
constexpr quint16 FlagDataDescriptor = 0x0008;
constexpr quint16 FlagStrongEncryption = 0x0040;
constexpr quint16 FlagUtf8 = 0x0800;
constexpr quint16 FlagMaskedHeaders = 0x2000;
constexpr quint16 MethodStored = 0;
constexpr quint16 MethodDeflated = 8;
// A 32-bit field holding this value says that the real number is in a ZIP64 record, which is not
// read here.
constexpr quint32 Zip64Marker = 0xffffffffu;

constexpr quint32 UnixTypeMask = 0170000;
constexpr quint32 UnixRegular = 0100000;
constexpr quint32 UnixDirectory = 0040000;

// No execute bits: grantExecutableIfVerified adds them after comparing the digest.
constexpr mode_t FileMode = 0644;
constexpr mode_t FolderMode = 0755;
constexpr size_t BlockSize = 64 * 1024;

quint16 le16(const uchar* p) { return quint16(p[0] | (p[1] << 8)); }
quint32 le32(const uchar* p) { return quint32(p[0]) | (quint32(p[1]) << 8) | (quint32(p[2]) << 16) | (quint32(p[3]) << 24); }

// One entry as the central directory declares it. readCentralDirectory fills it in, and writeEntry
// later holds the decompressed bytes to its size and CRC.
struct CentralEntry {
    QByteArray name;  // as stored, directories with their trailing "/"
    // The name split at "/", without the empty part after a folder's trailing slash: "a/b/" gives
    // "a" and "b".
    QByteArrayList elements;
    bool folder = false;
    quint16 flags = 0;
    quint16 method = 0;
    quint32 crc = 0;
    quint32 compressedSize = 0;
    quint32 size = 0;
    quint32 localOffset = 0;
    // Set by extractEntries when libarchive reports the entry, so that a second report of the same
    // name is refused.
    bool extracted = false;
};

// Carries the reason from any depth of helper calls to the catch in extractZip. Code that calls
// refuse must therefore run inside that try block.
class Refusal {
public:
    explicit Refusal(QString reason) : m_reason(std::move(reason)) {}
    const QString& reason() const { return m_reason; }

private:
    QString m_reason;
};

[[noreturn]] void refuse(const QString& reason) { throw Refusal(reason); }
[[noreturn]] void refuse(const char* reason) { throw Refusal(QString::fromUtf8(reason)); }

using Fd = platform::UniqueFd;

// Returns exactly size bytes or refuses; a read of 0 means the file ended early. Because pread
// leaves the descriptor's position alone, libarchive can later start at the beginning of the same
// descriptor.
QByteArray readAt(int fd, qint64 offset, qint64 size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    qint64 done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, bytes.data() + done, size_t(size - done), off_t(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            refuse("archive truncated");
        done += n;
    }
    return bytes;
}

bool isValidUtf8(const QByteArray& bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // decode returns a lazy proxy, and storing it as a QString is what runs the decoder. Without
    // this variable hasError would have nothing to report. The stateless flag makes a sequence cut
    // off at the end an error instead of input to be continued.
    const QString text = decoder.decode(bytes);
    return !decoder.hasError();
}

// The name rules: "/" separates elements; no element is empty, "." or "..", ends in a dot or blank, or holds a
// colon, a backslash or a control character. A directory entry ends in exactly one "/".
QByteArrayList checkedElements(const QByteArray& name, bool folder, quint16 flags)
{
    if (name.isEmpty() || name.size() > MaxNameBytes)
        refuse("entry name empty or too long");
    for (const char c : name) {
        // The control-character test covers the zero byte as well, so a name passed on as a C
        // string cannot end early.
        if (uchar(c) < 0x20 || c == ':' || c == '\\')
            refuse(QStringLiteral("unsafe entry name %1").arg(QString::fromLatin1(name.toPercentEncoding("/"))));
        if (uchar(c) >= 0x80 && !(flags & FlagUtf8))
            refuse("non-ASCII entry name without the UTF-8 flag");
    }
    if (!isValidUtf8(name))
        refuse("entry name is not UTF-8");
    // Only one slash is removed, so "a//" becomes "a/", splits into "a" and an empty element, and
    // is refused below. An absolute name such as "/x" fails likewise through its empty first
    // element.
    const QByteArray path = folder ? name.chopped(1) : name;
    const QByteArrayList elements = path.split('/');
    for (const QByteArray& element : elements) {
        if (element.isEmpty() || element == "." || element == ".." || element.endsWith('.') || element.endsWith(' '))
            refuse(QStringLiteral("unsafe entry name %1").arg(QString::fromUtf8(name)));
    }
    return elements;
}

// Returns the entries in directory order, at least one of them, or refuses. Offsets and lengths
// come from the archive, so each is checked against its bounds before it is used to read.
std::vector<CentralEntry> readCentralDirectory(int fd, qint64 fileSize, const ExtractLimits& limits)
{
    if (fileSize < EndRecordSize)
        refuse("not a ZIP archive");
    const qint64 tailSize = qMin(fileSize, EndRecordSize + MaxCommentSize);
    const qint64 tailOffset = fileSize - tailSize;
    const QByteArray tail = readAt(fd, tailOffset, tailSize);
    const auto* t = reinterpret_cast<const uchar*>(tail.constData());
    qint64 end = -1;
    // Searches backwards for a signature whose comment ends exactly at the end of the file, which
    // rules out most chance matches. For a 1000-byte archive without a comment, the first position
    // tried is 978, and 978 + 22 + 0 = 1000 is accepted.
    for (qint64 at = tailSize - EndRecordSize; at >= 0; --at) {
        if (le32(t + at) == EndOfCentralSignature && at + EndRecordSize + le16(t + at + 20) == tailSize) {
            end = at;
            break;
        }
    }
    if (end < 0)
        refuse("no end of central directory");
    const uchar* e = t + end;
    const quint16 disk = le16(e + 4);
    const quint16 centralDisk = le16(e + 6);
    const quint16 entriesOnDisk = le16(e + 8);
    const quint16 entryCount = le16(e + 10);
    const quint32 centralSize = le32(e + 12);
    const quint32 centralOffset = le32(e + 16);
    if (disk != 0 || centralDisk != 0 || entriesOnDisk != entryCount)
        refuse("multi-volume archives are not accepted");
    if (entryCount == 0xffff || centralSize == Zip64Marker || centralOffset == Zip64Marker)
        refuse("ZIP64 archives are not accepted");
    if (entryCount == 0 || entryCount > limits.maxEntries)
        refuse(QStringLiteral("invalid entry count %1").arg(entryCount));
    const qint64 endOffset = tailOffset + end;
    // The sum is taken in 64 bits because two 32-bit fields could wrap round to a small number.
    // The size cap comes before readAt, which allocates that many bytes.
    if (qint64(centralOffset) + centralSize > endOffset || centralSize > MaxCentralDirectoryBytes)
        refuse("central directory out of bounds");

    const QByteArray central = readAt(fd, centralOffset, centralSize);
    const auto* c = reinterpret_cast<const uchar*>(central.constData());
    std::vector<CentralEntry> entries;
    entries.reserve(entryCount);
    QHash<QByteArray, int> seen;
    qint64 total = 0;
    qint64 at = 0;
    for (int i = 0; i < entryCount; ++i) {
        // The fixed 46 bytes must lie inside the directory before any field is read; the check on
        // recordSize below does the same for the name, extra field and comment that follow.
        if (at + CentralHeaderSize > centralSize || le32(c + at) != CentralSignature)
            refuse("central directory damaged");
        const uchar* h = c + at;
        CentralEntry entry;
        entry.flags = le16(h + 8);
        entry.method = le16(h + 10);
        entry.crc = le32(h + 16);
        entry.compressedSize = le32(h + 20);
        entry.size = le32(h + 24);
        const quint16 nameSize = le16(h + 28);
        const quint16 extraSize = le16(h + 30);
        const quint16 commentSize = le16(h + 32);
        const quint16 startDisk = le16(h + 34);
        const quint32 external = le32(h + 38);
        entry.localOffset = le32(h + 42);
        const qint64 recordSize = CentralHeaderSize + nameSize + extraSize + commentSize;
        if (at + recordSize > centralSize)
            refuse("central directory damaged");
        entry.name = QByteArray(reinterpret_cast<const char*>(h + CentralHeaderSize), nameSize);
        at += recordSize;

        if (entry.flags & (FlagEncrypted | FlagStrongEncryption | FlagMaskedHeaders))
            refuse(QStringLiteral("encrypted entry %1").arg(QString::fromUtf8(entry.name)));
        if (entry.method != MethodStored && entry.method != MethodDeflated)
            refuse(QStringLiteral("compression method %1 is not accepted").arg(entry.method));
        if (startDisk != 0 || entry.size == Zip64Marker || entry.compressedSize == Zip64Marker
            || entry.localOffset == Zip64Marker)
            refuse("ZIP64 entries are not accepted");
        entry.folder = entry.name.endsWith('/');
        entry.elements = checkedElements(entry.name, entry.folder, entry.flags);

        // The upper 16 bits of the external attributes hold the Unix mode, if the archiver wrote
        // one: mode 0100644 gives type 0100000, a regular file. Type 0 means none was recorded,
        // and then the trailing slash of the name alone decides.
        const quint32 type = (external >> 16) & UnixTypeMask;
        if (type != 0 && type != UnixRegular && type != UnixDirectory)
            refuse(QStringLiteral("entry %1 is a link or a special file").arg(QString::fromUtf8(entry.name)));
        if ((type == UnixDirectory) != entry.folder && type != 0)
            refuse(QStringLiteral("entry %1 is named unlike its type").arg(QString::fromUtf8(entry.name)));
        if (entry.folder && entry.size != 0)
            refuse("folder entry with content");

        // Dropping the slash makes a file "a" and a folder "a/" collide, as they could not both
        // exist on disk.
        const QByteArray key = entry.folder ? entry.name.chopped(1) : entry.name;
        if (seen.contains(key))
            refuse(QStringLiteral("duplicate entry %1").arg(QString::fromUtf8(key)));
        seen.insert(key, i);

        if (entry.size > limits.maxEntryBytes)
            refuse(QStringLiteral("entry %1 is too large").arg(QString::fromUtf8(entry.name)));
        // These are declared sizes, summed in 64 bits. They limit the real output because
        // writeEntry refuses an entry that yields more than it declared.
        total += entry.size;
        if (total > limits.maxTotalBytes)
            refuse("expanded archive too large");

        // The local header must describe the same entry: same name, method and encryption, and (unless the sizes
        // follow the data) the same sizes and CRC.
        if (qint64(entry.localOffset) + LocalHeaderSize + nameSize > centralOffset)
            refuse("local header out of bounds");
        // The name length comes from the central record, so this reads just enough to compare both
        // names. The local header's own length field is checked below.
        const QByteArray local = readAt(fd, entry.localOffset, LocalHeaderSize + nameSize);
        const auto* l = reinterpret_cast<const uchar*>(local.constData());
        const quint16 localFlags = le16(l + 6);
        if (le32(l) != LocalSignature)
            refuse("local header missing");
        if (le16(l + 26) != nameSize || local.mid(LocalHeaderSize) != entry.name)
            refuse(QStringLiteral("local name differs from central name %1").arg(QString::fromUtf8(entry.name)));
        if ((localFlags & (FlagEncrypted | FlagStrongEncryption)) || le16(l + 8) != entry.method)
            refuse(QStringLiteral("local header of %1 differs").arg(QString::fromUtf8(entry.name)));
        const quint32 localCrc = le32(l + 14);
        const quint32 localCompressed = le32(l + 18);
        const quint32 localSize = le32(l + 22);
        const bool deferred = localFlags & FlagDataDescriptor;
        // An archiver that streams its output learns the CRC and sizes after the data and leaves
        // zeros here, with the descriptor flag set. A zero is accepted only with that flag; any
        // other value has to equal the central one.
        const auto agrees = [deferred](quint32 local, quint32 central) {
            return local == central || (deferred && local == 0);
        };
        if (!agrees(localCrc, entry.crc) || !agrees(localCompressed, entry.compressedSize)
            || !agrees(localSize, entry.size))
            refuse(QStringLiteral("local sizes of %1 differ from the central directory").arg(QString::fromUtf8(entry.name)));
        // The local extra field can differ in length from the central one, so its own length is
        // used. At offset 0, a 5-byte name, no extra field and 100 compressed bytes end at 0 + 30
        // + 5 + 0 + 100 = 135, which must not pass the start of the central directory.
        const qint64 dataEnd = qint64(entry.localOffset) + LocalHeaderSize + nameSize + le16(l + 28) + entry.compressedSize;
        if (dataEnd > centralOffset)
            refuse("entry data out of bounds");
        entries.push_back(std::move(entry));
    }
    return entries;
}

// Opens (creating when asked) every folder of elements[0 .. count) below root, never following a link.
Fd openFolderChain(int root, const QByteArrayList& elements, qsizetype count, bool create)
{
    // The walk starts from a duplicate, so the result is a descriptor of its own even when count
    // is 0, and root stays the caller's for the next entry.
    Fd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (!current.valid())
        refuse("cannot open destination");
    for (qsizetype i = 0; i < count; ++i) {
        const QByteArray& name = elements.at(i);
        // O_NOFOLLOW applies only to the last component of a path. Opening one element at a time,
        // relative to the folder before it, extends the rule to the whole chain.
        int next = ::openat(current.get(), name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT && create) {
            // EEXIST is tolerated because the open that follows decides: it fails if what appeared
            // there is not a real folder.
            if (::mkdirat(current.get(), name.constData(), FolderMode) != 0 && errno != EEXIST)
                refuse(QStringLiteral("cannot create folder %1").arg(QString::fromUtf8(name)));
            next = ::openat(current.get(), name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (next < 0)
            refuse(QStringLiteral("cannot open folder %1").arg(QString::fromUtf8(name)));
        current = Fd(next);
    }
    return current;
}

// A null flag means the work cannot be cancelled. Cancelling takes the same route as any other
// refusal, so the partly filled destination is removed. Relaxed order is enough since the flag
// announces no other data.
void checkCancel(const std::atomic_bool* cancel)
{
    if (cancel && cancel->load(std::memory_order_relaxed))
        refuse("cancelled");
}

// Writes the entry libarchive is currently positioned on, so it must run between two calls for the
// next header. Size and CRC are compared with the central record while the data streams through
// one 64 KiB block.
void writeEntry(archive* reader, int root, const CentralEntry& entry, const std::atomic_bool* cancel)
{
    const qsizetype depth = entry.elements.size();
    if (entry.folder) {
        // The whole chain is created, and folders already there are accepted, since a file inside
        // may have come earlier in the archive.
        openFolderChain(root, entry.elements, depth, true);
        return;
    }
    // For "a/b/c.txt" this opens or creates "a" and "b"; the last element is the file itself.
    const Fd parent = openFolderChain(root, entry.elements, depth - 1, true);
    // O_EXCL refuses a name that already exists. That still matters after the duplicate check,
    // because a file system that ignores case treats "A" and "a" as one file.
    const Fd file(::openat(parent.get(), entry.elements.last().constData(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, FileMode));
    if (!file.valid())
        refuse(QStringLiteral("cannot create %1").arg(QString::fromUtf8(entry.name)));

    std::unique_ptr<char[]> block(new char[BlockSize]);
    qint64 written = 0;
    uLong crc = crc32(0L, Z_NULL, 0);
    for (;;) {
        checkCancel(cancel);
        const la_ssize_t n = archive_read_data(reader, block.get(), BlockSize);
        if (n < 0)
            refuse(QStringLiteral("%1: %2").arg(QString::fromUtf8(entry.name),
                                                QString::fromUtf8(archive_error_string(reader))));
        if (n == 0)
            break;
        // Tested before the write, so the file does not grow past its declared size.
        if (written + n > qint64(entry.size))
            refuse(QStringLiteral("%1 holds more bytes than declared").arg(QString::fromUtf8(entry.name)));
        crc = crc32(crc, reinterpret_cast<const Bytef*>(block.get()), uInt(n));
        if (!platform::writeAllFd(file.get(), block.get(), n))
            refuse(QStringLiteral("cannot write %1").arg(QString::fromUtf8(entry.name)));
        written += n;
    }
    if (written != qint64(entry.size))
        refuse(QStringLiteral("%1 holds fewer bytes than declared").arg(QString::fromUtf8(entry.name)));
    if (quint32(crc) != entry.crc)
        refuse(QStringLiteral("%1 fails its CRC").arg(QString::fromUtf8(entry.name)));
}

struct ArchiveDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};

void extractEntries(int archiveFd, int root, std::vector<CentralEntry>& entries, const std::atomic_bool* cancel)
{
    // The map points into entries, so the vector must not grow or be reordered while it is in use.
    // Keys are the stored names, with the slash of a folder.
    QHash<QByteArray, CentralEntry*> byName;
    for (CentralEntry& entry : entries)
        byName.insert(entry.name, &entry);

    // For the reader's whole life: it keeps what it learnt of the locale. Under a non-UTF-8 locale every
    // UTF-8 name would be a warning, and warnings must stay refusals.
    const platform::Utf8NamesScope utf8Names;
    // Declared after utf8Names, and so destroyed before it.
    std::unique_ptr<archive, ArchiveDeleter> reader(archive_read_new());
    if (!reader || archive_read_support_format_zip_seekable(reader.get()) != ARCHIVE_OK
        || archive_read_open_fd(reader.get(), archiveFd, BlockSize) != ARCHIVE_OK)
        refuse("cannot read archive");
    size_t extracted = 0;
    for (;;) {
        checkCancel(cancel);
        archive_entry* header = nullptr;
        const int status = archive_read_next_header(reader.get(), &header);
        if (status == ARCHIVE_EOF)
            break;
        // Warnings count: libarchive warns when local and central headers disagree.
        if (status != ARCHIVE_OK)
            refuse(QStringLiteral("archive damaged: %1").arg(QString::fromUtf8(archive_error_string(reader.get()))));
        const char* path = archive_entry_pathname_utf8(header);
        CentralEntry* entry = path ? byName.value(QByteArray(path)) : nullptr;
        if (!entry || entry->extracted)
            refuse("archive entry not in the central directory");
        entry->extracted = true;
        const mode_t type = archive_entry_filetype(header);
        // The type was already checked from the central directory; here libarchive's own reading
        // of the entry has to agree with it.
        if (archive_entry_is_encrypted(header) || archive_entry_hardlink(header) || archive_entry_symlink(header)
            || type != (entry->folder ? AE_IFDIR : AE_IFREG))
            refuse(QStringLiteral("entry %1 is not a plain file or folder").arg(QString::fromUtf8(entry->name)));
        if (archive_entry_size_is_set(header) && archive_entry_size(header) != qint64(entry->size))
            refuse(QStringLiteral("entry %1 has two sizes").arg(QString::fromUtf8(entry->name)));
        writeEntry(reader.get(), root, *entry, cancel);
        ++extracted;
    }
    // An entry counts at most once because of the extracted flag, so equal numbers mean that none
    // was left out.
    if (extracted != entries.size())
        refuse("archive entries missing");
}

}  // namespace

ExtractOutcome extractZip(const QString& archivePath, const QString& destination, const std::atomic_bool* cancel,
                          const ExtractLimits& limits)
{
    const QByteArray destinationBytes = QFile::encodeName(destination);
    // mkdir fails when the path exists, so the cleanup below can only remove a folder made by this
    // call. For the same reason this failure returns before the try block.
    if (::mkdir(destinationBytes.constData(), FolderMode) != 0)
        return { false, QStringLiteral("destination must be new") };
    ExtractOutcome outcome;
    try {
        const Fd root(::open(destinationBytes.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        const Fd archiveFd(::open(QFile::encodeName(archivePath).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        // fstat looks at the opened descriptor, not the path, so the type and size belong to the
        // very file that is read.
        struct stat info {};
        if (!root.valid() || !archiveFd.valid() || ::fstat(archiveFd.get(), &info) != 0 || !S_ISREG(info.st_mode))
            refuse("cannot open archive");
        std::vector<CentralEntry> entries = readCentralDirectory(archiveFd.get(), info.st_size, limits);
        extractEntries(archiveFd.get(), root.get(), entries, cancel);
        outcome.ok = true;
    } catch (const Refusal& refusal) {
        outcome.reason = refusal.reason();
        QDir(destination).removeRecursively();
    }
    return outcome;
}

// Hashes the file and changes its mode through one descriptor, so both apply to the same file even
// if the path is replaced meanwhile. The expected digest must be lower-case hex, as the comparison
// is exact. Missing also stands for a failed read or a failed mode change.
ExecutableCheck grantExecutableIfVerified(const QString& path, const QString& expectedSha256)
{
    const Fd fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return ExecutableCheck::Missing;
    platform::RunningSha256 hash;
    std::unique_ptr<char[]> block(new char[BlockSize]);
    off_t offset = 0;
    for (;;) {
        const ssize_t n = ::pread(fd.get(), block.get(), BlockSize, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return ExecutableCheck::Missing;
        if (n == 0)
            break;
        hash.addData(QByteArrayView(block.get(), n));
        offset += n;
    }
    if (QString::fromLatin1(hash.result().toHex()) != expectedSha256)
        return ExecutableCheck::Mismatch;
    // Drops write access for group and others and adds execute for all: 0664 becomes 0644, then
    // 0755. The 0777 mask also clears set-user-ID and similar bits.
    const mode_t mode = (info.st_mode & 0777 & ~(S_IWGRP | S_IWOTH)) | S_IXUSR | S_IXGRP | S_IXOTH;
    if (::fchmod(fd.get(), mode) != 0)
        return ExecutableCheck::Missing;
    return ExecutableCheck::Granted;
}

}  // namespace zoravi::update
