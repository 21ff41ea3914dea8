// Reads one folder's entries with a single getdents64 pass (name and d_type), without a stat per entry.
// Used by folder listings and by the drive walk, which opens children relative to the parent's descriptor.
#pragma once

#include <QList>
#include <QString>

#include <cstddef>
#include <optional>

namespace zoravi::platform {

enum class EntryType { Unknown, File, Directory, Symlink, Other };

class DirectoryReader {
public:
    struct Entry {
        const char* name = nullptr;  // valid until the next call of next()
        std::size_t length = 0;
        EntryType type = EntryType::Unknown;  // Unknown only when the file system gives no d_type
    };

    // Opens a folder by path; follows a symbolic link given as the path itself.
    explicit DirectoryReader(const QString& path);
    // Opens the child folder `name` of an open folder; never follows a symbolic link.
    DirectoryReader(int parentFd, const char* name);
    ~DirectoryReader();
    DirectoryReader(const DirectoryReader&) = delete;
    DirectoryReader& operator=(const DirectoryReader&) = delete;

    bool isOpen() const { return m_fd >= 0; }
    int fd() const { return m_fd; }
    // errno of the failed open or read; 0 while everything went well.
    int error() const { return m_error; }

    // The next entry other than "." and ".."; false at the end or after a read error (see error()).
    bool next(Entry& entry);

    // The entry's type, asking the file system (without following links) only when d_type was missing.
    EntryType resolvedType(const Entry& entry) const;
    // The type of what a symbolic link entry leads to (follows the link); Unknown when it leads nowhere.
    EntryType linkTargetType(const Entry& entry) const;
    // st_dev of the open folder, for walks that must not cross into another mount.
    std::optional<unsigned long long> deviceId() const;

private:
    bool fill();

    int m_fd = -1;
    int m_error = 0;
    char* m_buffer = nullptr;
    long m_filled = 0;
    long m_offset = 0;
    bool m_done = false;
};

struct DirectoryEntry {
    QString name;
    EntryType type = EntryType::Unknown;  // resolved: never Unknown unless the entry vanished meanwhile
    EntryType linkTarget = EntryType::Unknown;  // for a symbolic link: what it leads to (Unknown: nothing)
};

// Every entry of a folder but "." and ".."; nullopt when the folder cannot be opened or read
// (the errno goes to *error when given).
std::optional<QList<DirectoryEntry>> listDirectory(const QString& path, int* error = nullptr);

}  // namespace zoravi::platform
