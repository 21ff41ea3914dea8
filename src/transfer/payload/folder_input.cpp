/*
 * Presents a folder as one read-only, seekable stream: the header block, then each file's bytes
 * followed by their digest. The constructor opens the device only after the index has loaded and
 * the whole tree matches it. Reading moves m_position forward, looks up the entry there and keeps
 * one file open at a time, hashing what it delivers. A seek drops that state, and the tree is
 * checked again before the last bytes are handed over.
 */
#include "transfer/payload/folder_input.h"

#include "transfer/payload/safe_paths.h"

#include <cstring>

namespace zoravi::transfer {

namespace {

constexpr qint64 inputEpochDifferenceMs = 11644473600000LL;  // 1601-01-01 to 1970-01-01

qint64 inputUnixMilliseconds(qint64 nanoseconds)
{
    return windowsMilliseconds(nanoseconds) - inputEpochDifferenceMs;
}

QString entryLocation(const FolderIndex& index, const FolderIndex::Entry& entry)
{
    return index.source + QLatin1Char('/') + entry.path;
}

}  // namespace

FolderInput::FolderInput(const File& file, const CancelFlag& cancel) : m_file(file), m_cancel(cancel)
{
    // On failure the device simply stays closed. Unbuffered keeps QIODevice from reading ahead of
    // what the caller asked for.
    if (m_file.loadFolderSource(m_index) && verifySource())
        QIODevice::open(QIODevice::ReadOnly | QIODevice::Unbuffered);
}

FolderInput::~FolderInput()
{
    close();
    forgetEntry();
}

qint64 FolderInput::size() const
{
    return m_file.size;
}

bool FolderInput::entryAsRecorded(const FolderIndex::Entry& entry) const
{
    if (!checkLinkFree(m_index.source, entry.path, false))
        return false;
    const platform::EntryStatus status = platform::entryStatus(longPath(entryLocation(m_index, entry)));
    if (!status.exists || status.symlink || inputUnixMilliseconds(status.modifiedNs) != entry.modified)
        return false;
    return entry.isDir ? status.directory : status.regular && status.size == entry.size;
}

bool FolderInput::verifySource() const
{
    if (!m_file.folderUnchanged())
        return false;
    // Cancelling counts as a failed check, so a long walk over many entries can stop early.
    for (const FolderIndex::Entry& entry : m_index.entries) {
        if (cancelled(m_cancel) || !entryAsRecorded(entry))
            return false;
    }
    return true;
}

// File, guard, hash and digest belong to one entry and are dropped together; a hash left from
// another file would spoil the next digest.
void FolderInput::forgetEntry()
{
    m_current.close();
    m_guard.release();
    m_hash.reset();
    m_digest.clear();
    m_currentEntry = -1;
}

bool FolderInput::openEntry(int entryNumber, qint64 skip)
{
    // The open file and its hash already stand at m_position, because a seek always forgets the
    // entry.
    if (m_currentEntry == entryNumber)
        return true;
    forgetEntry();
    m_currentEntry = entryNumber;
    const FolderIndex::Entry& entry = m_index.entries.at(entryNumber);
    if (entry.isDir || !entryAsRecorded(entry))
        return false;
    PathAttributes expected;
    expected.exists = true;
    expected.size = entry.size;
    // Entries hold Unix time while PathAttributes counts from 1601, so a recorded 0 becomes
    // 11644473600000.
    expected.modified = entry.modified + inputEpochDifferenceMs;
    const QString location = longPath(entryLocation(m_index, entry));
    if (!m_guard.hold(m_index.source, entry.path, NameRules::Local) || !m_guard.openRead(m_current, location, expected))
        return false;
    m_opened = platform::descriptorStatus(m_current.handle());

    // The digest covers the whole file, so bytes before the starting point are hashed without
    // being sent. For a 1000-byte file entered at 1010, all 1000 are hashed and sending resumes at
    // digest byte 10.
    return m_hash.addFrom(m_current, qMin(entry.size, skip), m_cancel);
}

bool FolderInput::seek(qint64 pos)
{
    if (pos < 0 || pos > m_index.total)
        return false;
    m_position = pos;
    forgetEntry();
    return QIODevice::seek(pos);
}

qint64 FolderInput::readData(char* data, qint64 maxSize)
{
    if (cancelled(m_cancel))
        return -1;
    const qint64 headerSize = m_index.header.size();
    qint64 produced = 0;
    // One call may cross from header to file to digest to next file. A failure returns -1 even
    // when part of the buffer is already filled.
    while (produced < maxSize && m_position < m_index.total) {
        if (cancelled(m_cancel))
            return -1;
        const qint64 room = maxSize - produced;
        qint64 copied = 0;
        if (m_position < headerSize) {
            copied = qMin(room, headerSize - m_position);
            std::memcpy(data + produced, m_index.header.constData() + m_position, size_t(copied));
        } else {
            const int entryNumber = m_index.entryAt(m_position);
            if (entryNumber >= m_index.entries.size())
                return -1;
            const FolderIndex::Entry& entry = m_index.entries.at(entryNumber);
            const qint64 within = m_position - entry.offset;
            if (!openEntry(entryNumber, within))
                return -1;
            if (within < entry.size) {
                const qint64 wanted = qMin(room, entry.size - within);
                if (!m_hash.readAndAdd(m_current, data + produced, wanted))
                    return -1;
                copied = wanted;
            } else {
                if (m_digest.isEmpty()) {
                    // The digest vouches for the file as recorded: no change since it was opened, no link on the way.
                    if (!entryAsRecorded(entry)
                        || !platform::sameVersion(platform::descriptorStatus(m_current.handle()), m_opened))
                        return -1;
                    // The digest is computed once and kept, since small reads may take it in
                    // pieces after the file is closed.
                    m_digest = m_hash.result();
                    m_current.close();
                }
                const qint64 at = within - entry.size;
                copied = qMin(room, folder1::digestSize - at);
                std::memcpy(data + produced, m_digest.constData() + at, size_t(copied));
            }
        }
        m_position += copied;
        produced += copied;
    }
    if (cancelled(m_cancel))
        return -1;
    // Files sent earlier may have changed meanwhile, so the final bytes are withheld unless the
    // whole tree still matches.
    if (m_position == m_index.total && !verifySource())
        return -1;
    return produced;
}

qint64 FolderInput::writeData(const char*, qint64)
{
    return -1;
}

}  // namespace zoravi::transfer
