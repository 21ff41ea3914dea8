/*
 * Reads a folder in blocks of raw getdents64 records and hands them out one by one. next() takes
 * records from the buffer and calls fill() when it is used up; an entry's name points into that
 * buffer. A failed open or read is kept in error(), which must be checked once next() returns
 * false, because the end of the folder looks the same. listDirectory runs this loop to the end and
 * copies the results into a list.
 */
#include "platform/directory_reader.h"

#include "platform/file_name_codec.h"

#include <QFile>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zoravi::platform {

namespace {

constexpr long bufferSize = 64 * 1024;

// Unknown stays apart from Other (sockets, FIFOs, devices) because resolvedType asks the file
// system again only for Unknown.
EntryType typeFromDirent(unsigned char type)
{
    switch (type) {
    case DT_REG: return EntryType::File;
    case DT_DIR: return EntryType::Directory;
    case DT_LNK: return EntryType::Symlink;
    case DT_UNKNOWN: return EntryType::Unknown;
    default: return EntryType::Other;
    }
}

EntryType typeFromMode(mode_t mode)
{
    if (S_ISREG(mode))
        return EntryType::File;
    if (S_ISDIR(mode))
        return EntryType::Directory;
    if (S_ISLNK(mode))
        return EntryType::Symlink;
    return EntryType::Other;
}

bool isDotOrDotDot(const char* name)
{
    // Each test runs only if the one before it found no end of the name, so short names are not
    // read past their NUL. "..a" fails at its third character and is listed.
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

}  // namespace

DirectoryReader::DirectoryReader(const QString& path)
{
    const QByteArray encoded = encodeFileName(path);
    m_fd = ::open(encoded.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m_fd < 0)
        m_error = errno;
}

// With O_NOFOLLOW a folder swapped for a link after it was listed fails to open, so a walk is not
// led elsewhere.
DirectoryReader::DirectoryReader(int parentFd, const char* name)
{
    m_fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (m_fd < 0)
        m_error = errno;
}

DirectoryReader::~DirectoryReader()
{
    if (m_fd >= 0)
        ::close(m_fd);
    std::free(m_buffer);
}

bool DirectoryReader::fill()
{
    if (m_done || m_fd < 0)
        return false;
    if (!m_buffer) {
        m_buffer = static_cast<char*>(std::malloc(bufferSize));
        if (!m_buffer) {
            m_error = ENOMEM;
            m_done = true;
            return false;
        }
    }
    ssize_t read;
    do {
        read = ::getdents64(m_fd, m_buffer, bufferSize);
    } while (read < 0 && errno == EINTR);
    // Zero is the end of the folder and leaves m_error at 0. Either way m_done makes later calls
    // return false without reading again.
    if (read <= 0) {
        if (read < 0)
            m_error = errno;
        m_done = true;
        return false;
    }
    m_filled = long(read);
    m_offset = 0;
    return true;
}

bool DirectoryReader::next(Entry& entry)
{
    for (;;) {
        // Both counters start at 0, so the first call fills the buffer.
        if (m_offset >= m_filled && !fill())
            return false;
        const auto* record = reinterpret_cast<const dirent64*>(m_buffer + m_offset);
        // Records vary in length, so d_reclen leads to the next one. Advancing must come before
        // the skip below, or "." would be read forever.
        m_offset += record->d_reclen;
        if (isDotOrDotDot(record->d_name))
            continue;
        entry.name = record->d_name;
        entry.length = std::strlen(record->d_name);
        entry.type = typeFromDirent(record->d_type);
        return true;
    }
}

EntryType DirectoryReader::resolvedType(const Entry& entry) const
{
    if (entry.type != EntryType::Unknown)
        return entry.type;
    struct stat info;
    // Fails when the entry has vanished since it was read; the type then stays Unknown.
    if (::fstatat(m_fd, entry.name, &info, AT_SYMLINK_NOFOLLOW) != 0)
        return EntryType::Unknown;
    return typeFromMode(info.st_mode);
}

EntryType DirectoryReader::linkTargetType(const Entry& entry) const
{
    struct stat info;
    // Flags of 0 follow the link; a dangling link or a loop makes the call fail.
    if (::fstatat(m_fd, entry.name, &info, 0) != 0)
        return EntryType::Unknown;
    return typeFromMode(info.st_mode);
}

std::optional<unsigned long long> DirectoryReader::deviceId() const
{
    struct stat info;
    if (m_fd < 0 || ::fstat(m_fd, &info) != 0)
        return std::nullopt;
    return static_cast<unsigned long long>(info.st_dev);
}

std::optional<QList<DirectoryEntry>> listDirectory(const QString& path, int* error)
{
    DirectoryReader reader(path);
    QList<DirectoryEntry> entries;
    DirectoryReader::Entry entry;
    while (reader.next(entry)) {
        DirectoryEntry out;
        // Decoded before the next call of next(), which may refill the buffer under entry.name.
        out.name = decodeFileName(entry.name, qsizetype(entry.length));
        out.type = reader.resolvedType(entry);
        if (out.type == EntryType::Symlink)
            out.linkTarget = reader.linkTargetType(entry);
        entries.append(std::move(out));
    }
    if (error)
        *error = reader.error();
    // An error midway drops the entries already gathered, so a partial list is not taken for a
    // whole one.
    if (reader.error() != 0)
        return std::nullopt;
    return entries;
}

}  // namespace zoravi::platform
