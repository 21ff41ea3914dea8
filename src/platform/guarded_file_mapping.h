// Read-only memory mapping of the start of a file that survives the file being truncated by another program:
// pages that lost their file data read as zeros instead of raising SIGBUS and ending the process.
#pragma once

#include <QString>
#include <QtGlobal>

#include <memory>

namespace zoravi::platform {

class GuardedFileMapping {
public:
    // Maps bytes 0 to length - 1 of the file; null when the file cannot be opened, is shorter than length, or
    // cannot be mapped, or when too many guarded mappings exist at once.
    static std::unique_ptr<GuardedFileMapping> map(const QString& path, qint64 length);

    ~GuardedFileMapping();
    GuardedFileMapping(const GuardedFileMapping&) = delete;
    GuardedFileMapping& operator=(const GuardedFileMapping&) = delete;

    const uchar* data() const { return m_data; }
    qint64 size() const { return m_length; }
    // True once a page had to be replaced by zeros because the file shrank under the mapping.
    bool damaged() const;
    // Gives back the whole pages inside bytes [offset, offset + length): they stop counting against the process and
    // are read from the file again when next touched.
    void release(qint64 offset, qint64 length) const;
    // Maps the pages of bytes [offset, offset + length) that the file holds in one call, ahead of reading them
    // (Linux 5.14 and later; elsewhere nothing). Pages the file lost are left to the reads.
    void populate(qint64 offset, qint64 length) const;

private:
    GuardedFileMapping(uchar* data, qint64 length, int slot);

    uchar* m_data;
    qint64 m_length;
    int m_slot;
};

}  // namespace zoravi::platform
