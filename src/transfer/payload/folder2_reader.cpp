/*
 * Rebuilds the payload stream from cached metadata and live file contents. The constructor checks
 * the manifest and the source folder before the device opens; readData then serves, by stream
 * position, first the prefix and then for each entry its record, its file bytes and their SHA-256.
 * locate keeps one entry current, openCurrent opens its file behind the path guard, and a change
 * of entry or a seek drops the open file and its digest. The last bytes are handed out only after
 * verifyFolders finds the recorded folders unchanged.
 */
#include "transfer/payload/folder2_reader.h"

#include "transfer/payload/read_exactly.h"
#include "transfer/payload/safe_paths.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QtEndian>

#include <algorithm>
#include <cstring>

namespace zoravi::transfer::folder2 {

namespace {

constexpr qint64 manifestLimit = 262144;
constexpr qint64 prefixLimit = 4095;
constexpr quint32 maxEntryText = maxRecord - 4;
constexpr qint64 namesLimit = 64LL * 1024 * 1024;

qint64 readBigEndian64(const char* bytes)
{
    return qint64(qFromBigEndian<quint64>(bytes));
}

}  // namespace

bool loadIndex(const File& file, Index& index)
{
    QFile manifest(file.manifest);
    if (file.manifest.isEmpty() || !manifest.open(QIODevice::ReadOnly) || manifest.size() > manifestLimit)
        return false;
    const QByteArray text = manifest.read(manifestLimit + 1);
    if (text.size() > manifestLimit)
        return false;
    const QJsonObject object = QJsonDocument::fromJson(text).object();
    index.source = object.value(QStringLiteral("source")).toString();
    index.root = object.value(QStringLiteral("root")).toString();
    index.count = object.value(QStringLiteral("count")).toInteger(-1);
    index.size = object.value(QStringLiteral("size")).toInteger(-1);
    // Absent from caches built before names were mapped: none were.
    index.mapped = object.value(QStringLiteral("mapped")).toInteger(0);
    index.prefix = QByteArray::fromBase64(object.value(QStringLiteral("prefix")).toString().toLatin1());
    // The manifest path less its 5-character ".json"; the other cache files are this base plus
    // their own suffix.
    index.base = file.manifest.chopped(5);
    const QJsonValue version = object.value(QStringLiteral("version"));
    const bool matches = version.isDouble() && version.toDouble() == 2 && index.source == file.path
                         && index.size == file.size && object.value(QStringLiteral("sha256")).toString() == file.sha256
                         && index.count >= 0 && index.count <= maxCount && index.mapped >= 0
                         && index.mapped <= index.count && index.prefix.size() <= prefixLimit
                         && index.prefix.startsWith(QByteArrayView(magic, 8)) && isSafeEntryName(index.root);
    index.localNames.clear();
    return matches
           && (index.mapped == 0
               || loadLocalNames(index.base + QStringLiteral(".names"), index.mapped, index.localNames));
}

// Each record is a big-endian 32-bit length and a JSON object with the travelled path p and the
// local name n. The count is checked before each record is parsed and again at the end, so a
// surplus fails as well as a shortage.
bool loadLocalNames(const QString& path, qint64 expected, QHash<QString, QString>& names)
{
    names.clear();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > namesLimit)
        return false;
    // Sized by the file, not the limit: a read of the limit allocates it whole on every load. One byte more shows
    // a file that grew since its size was taken.
    const QByteArray all = file.read(file.size() + 1);
    if (all.size() > namesLimit)
        return false;
    qsizetype at = 0;
    while (at < all.size()) {
        if (all.size() - at < 4 || names.size() >= expected)
            return false;
        const quint32 length = qFromBigEndian<quint32>(all.constData() + at);
        if (length > quint32(all.size() - at - 4))
            return false;
        const QJsonObject record = QJsonDocument::fromJson(all.mid(at + 4, length)).object();
        at += 4 + qsizetype(length);
        const QString p = record.value(QStringLiteral("p")).toString();
        const QString n = record.value(QStringLiteral("n")).toString();
        // A name that travels unchanged has no place here, and the last part of p must be exactly
        // what n maps to; otherwise localPath could lead to a file other than the one the record
        // announces.
        if (!isSafeRelativePath(p) || !isLocalEntryName(n) || travelName(n) == n
            || p.mid(p.lastIndexOf(QLatin1Char('/')) + 1) != travelName(n) || names.contains(p))
            return false;
        names.insert(p, n);
    }
    if (names.size() != expected) {
        names.clear();
        return false;
    }
    return true;
}

Reader::Reader(const File& file, const CancelFlag& cancel) : m_file(file), m_cancel(cancel)
{
    if (!loadIndex(m_file, m_index))
        return;
    const PathAttributes folder = pathAttributes(m_file.path);
    if (!folder.exists || !folder.isDirectory || folder.isReparsePoint || folder.modified != m_file.modified) {
        setErrorString(QStringLiteral("源文件夹已改变（修改时间 %1 → %2）")
                           .arg(m_file.modified)
                           .arg(folder.exists ? folder.modified : 0));
        return;
    }
    m_entries.setFileName(m_index.base + QStringLiteral(".entries"));
    m_lines.setFileName(m_index.base + QStringLiteral(".index"));
    // One 24-byte line per entry, so 3 entries need exactly 72 bytes. Returning here leaves the
    // device closed.
    if (!m_entries.open(QIODevice::ReadOnly) || !m_lines.open(QIODevice::ReadOnly)
        || m_lines.size() != m_index.count * indexLineSize)
        return;
    // Unbuffered, so QIODevice does not read ahead and m_position stays where the caller's reads
    // ended.
    QIODevice::open(QIODevice::ReadOnly | QIODevice::Unbuffered);
}

Reader::~Reader()
{
    m_source.close();
    m_guard.release();
}

qint64 Reader::size() const
{
    return m_index.size;
}

bool Reader::seek(qint64 pos)
{
    if (pos < 0 || pos > m_index.size)
        return false;
    m_position = pos;
    // Forgetting the current entry makes the next locate search again, and openCurrent then hashes
    // the file anew from its first byte.
    dropCurrent();
    m_current = -1;
    return QIODevice::seek(pos);
}

void Reader::dropCurrent()
{
    m_fileOpen = false;
    m_source.close();
    m_digest.clear();
}

bool Reader::readIndexLine(qint64 i, qint64& bodyOffset, qint64& entriesPosition, qint64& length)
{
    char line[indexLineSize];
    // Stepping to the next entry reads on where the last read ended.
    if (i < 0 || i >= m_index.count || (m_lines.pos() != i * indexLineSize && !m_lines.seek(i * indexLineSize))
        || !readExactly(m_lines, line, indexLineSize))
        return false;
    bodyOffset = readBigEndian64(line);
    entriesPosition = readBigEndian64(line + 8);
    length = readBigEndian64(line + 16);
    return true;
}

// An ".entries" item is the 8-byte modification time followed by the record, whose own first 4
// bytes are its length; these come in with the head and are copied back to the front of the
// record. The length worked out by parseEntry must equal the one in the index, since the search
// goes by the index and readData by the record.
bool Reader::loadEntry(qint64 i)
{
    qint64 bodyOffset = 0, entriesPosition = 0, length = 0;
    if (i >= m_index.count || !readIndexLine(i, bodyOffset, entriesPosition, length) || entriesPosition < 0
        || (m_entries.pos() != entriesPosition && !m_entries.seek(entriesPosition)))
        return false;
    char head[12];
    if (!readExactly(m_entries, head, 12))
        return false;
    const quint32 textLength = qFromBigEndian<quint32>(head + 8);
    if (textLength > maxEntryText)
        return false;
    QByteArray record(qsizetype(4 + textLength), Qt::Uninitialized);
    std::memcpy(record.data(), head + 8, 4);
    if (!readExactly(m_entries, record.data() + 4, textLength))
        return false;
    Entry entry;
    if (!parseEntry(record, entry) || entry.length != length)
        return false;
    entry.modified = readBigEndian64(head);
    entry.start = bodyOffset + m_index.prefix.size();
    m_entry = entry;
    m_current = i;
    // The file and digest of the previous entry must go along with it, or openCurrent would take
    // the old open file for this one.
    dropCurrent();
    m_sha.reset();
    return true;
}

bool Reader::locate(qint64 pos)
{
    qint64 candidate = -1;
    if (m_current >= 0) {
        if (pos >= m_entry.start && pos < m_entry.start + m_entry.length)
            return true;
        // Sequential reading: the position just past the current entry belongs to the next one, so
        // no search is needed.
        if (pos == m_entry.start + m_entry.length)
            candidate = m_current + 1;
    }
    if (candidate < 0) {
        if (m_index.count == 0)
            return false;
        ++m_searches;
        // The first entry that ends past the body position.
        const qint64 target = pos - m_index.prefix.size();
        qint64 low = 0, high = m_index.count;
        while (low < high) {
            const qint64 middle = low + (high - low) / 2;
            qint64 bodyOffset = 0, entriesPosition = 0, length = 0;
            if (!readIndexLine(middle, bodyOffset, entriesPosition, length))
                return false;
            if (bodyOffset + length > target)
                high = middle;
            else
                low = middle + 1;
        }
        candidate = low;
    }
    if (!loadEntry(candidate))
        return false;
    return pos >= m_entry.start && pos < m_entry.start + m_entry.length;
}

// Each leading part of the path is looked up, since a folder above the entry may have a mapped
// name too: for "a/b/c" the keys tried are "a", "a/b" and "a/b/c". Parts without a match stay as
// they travelled.
QString Reader::localPath(const QString& travelled) const
{
    if (m_index.localNames.isEmpty())
        return travelled;
    QString local;
    qsizetype from = 0;
    while (from <= travelled.size()) {
        qsizetype slash = travelled.indexOf(QLatin1Char('/'), from);
        if (slash < 0)
            slash = travelled.size();
        const auto found = m_index.localNames.constFind(travelled.left(slash));
        if (from > 0)
            local += QLatin1Char('/');
        local += found != m_index.localNames.cend() ? *found : travelled.mid(from, slash - from);
        from = slash + 1;
    }
    return local;
}

bool Reader::openCurrent(qint64 skip)
{
    if (m_fileOpen)
        return true;
    const QString local = localPath(m_entry.path);
    const QString path = m_index.source + QLatin1Char('/') + local;
    PathAttributes expected;
    expected.size = m_entry.size;
    expected.modified = m_entry.modified;
    if (!m_guard.hold(m_index.source, local, NameRules::Local) || !m_guard.openRead(m_source, path, expected))
        return false;
    // Written since the folder was prepared, even with its size and time put back.
    if (m_file.changedNs != 0 && platform::descriptorStatus(m_source.handle()).changedNs > m_file.changedNs) {
        m_source.close();
        return false;
    }
    m_sha.reset();
    // When reading resumes inside the digest, skip lies past the content, so it is capped at the
    // file's size and the whole file is hashed. No seek follows: readData goes on from where the
    // hashing stopped.
    if (!m_sha.addFrom(m_source, qMin(m_entry.size, skip), m_cancel))
        return false;
    m_fileOpen = true;
    return true;
}

// One call may cross several entries. Cancellation or a failed check gives -1 even when part of
// the buffer is already filled.
qint64 Reader::readData(char* data, qint64 maxSize)
{
    const qint64 prefixSize = m_index.prefix.size();
    qint64 delivered = 0;
    while (delivered < maxSize && m_position < m_index.size && !cancelled(m_cancel)) {
        const qint64 wanted = maxSize - delivered;
        qint64 copied = 0;
        if (m_position < prefixSize) {
            copied = qMin(wanted, prefixSize - m_position);
            std::memcpy(data + delivered, m_index.prefix.constData() + m_position, size_t(copied));
        } else {
            if (!locate(m_position)) {
                setErrorString(QStringLiteral("目录索引无效"));
                return -1;
            }
            // For a file with a 60-byte record and 100 bytes of content, f is 0 to 59 in the
            // record, 60 to 159 in the content and 160 to 191 in the digest. A folder's length is
            // its record alone, so it never gets past the first branch.
            qint64 f = m_position - m_entry.start;
            const qint64 recordSize = m_entry.record.size();
            if (f < recordSize) {
                copied = qMin(wanted, recordSize - f);
                std::memcpy(data + delivered, m_entry.record.constData() + f, size_t(copied));
            } else {
                f -= recordSize;
                if (!openCurrent(f)) {
                    if (cancelled(m_cancel))
                        return -1;
                    setErrorString(QStringLiteral("源文件无法读取或已改变：") + localPath(m_entry.path));
                    return -1;
                }
                if (f < m_entry.size) {
                    const qint64 take = qMin(m_entry.size - f, wanted);
                    if (!readExactly(m_source, data + delivered, take))
                        return -1;
                    m_sha.addData(QByteArrayView(data + delivered, take));
                    copied = take;
                } else {
                    // The digest is taken once, after the last content byte, and kept for reads
                    // that fetch it in pieces. m_fileOpen stays set after m_source closes, so
                    // those reads do not open the file again.
                    if (m_digest.isEmpty()) {
                        // Through the folder held since the open: the same path without walking it again.
                        const QString local = localPath(m_entry.path);
                        const PathAttributes now = attributesOf(platform::entryStatusAt(
                            m_guard.directoryFd(),
                            platform::entryNameBytes(local.mid(local.lastIndexOf(QLatin1Char('/')) + 1))));
                        if (!now.exists || now.isReparsePoint || now.isDirectory || now.size != m_entry.size
                            || now.modified != m_entry.modified
                            || (m_file.changedNs != 0 && now.changedNs > m_file.changedNs)) {
                            setErrorString(QStringLiteral("源文件属性已改变：") + localPath(m_entry.path));
                            return -1;
                        }
                        m_digest = m_sha.result();
                        m_source.close();
                    }
                    const qint64 at = f - m_entry.size;
                    copied = qMin(wanted, qint64(m_digest.size()) - at);
                    if (copied <= 0)
                        return -1;
                    std::memcpy(data + delivered, m_digest.constData() + at, size_t(copied));
                }
            }
        }
        delivered += copied;
        m_position += copied;
    }
    if (cancelled(m_cancel))
        return -1;
    // Checked before the final bytes are returned, so a folder that changed during the transfer
    // makes the last read fail instead of completing the stream.
    if (m_position >= m_index.size && !verifyFolders())
        return -1;
    return delivered;
}

qint64 Reader::writeData(const char*, qint64)
{
    return -1;
}

// Each ".dirs" record is a big-endian 32-bit length and a JSON object with the folder's local path
// p, empty for the root, and its recorded time. Adding, removing or renaming something in a folder
// changes that time; edits inside a file do not and are left to the checks readData makes on each
// file.
bool Reader::verifyFolders()
{
    QFile dirs(m_index.base + QStringLiteral(".dirs"));
    if (!dirs.open(QIODevice::ReadOnly))
        return false;
    while (!dirs.atEnd()) {
        if (cancelled(m_cancel))
            return false;
        char field[4];
        if (!readExactly(dirs, field, 4))
            return false;
        const quint32 length = qFromBigEndian<quint32>(field);
        if (length > maxRecord)
            return false;
        QByteArray text(qsizetype(length), Qt::Uninitialized);
        if (!readExactly(dirs, text.data(), length))
            return false;
        const QJsonObject record = QJsonDocument::fromJson(text).object();
        const QString p = record.value(QStringLiteral("p")).toString();
        if (!p.isEmpty() && !isSafeRelativePath(p, NameRules::Local))
            return false;
        const qint64 recorded = record.value(QStringLiteral("modified")).toInteger();
        const PathAttributes now =
            pathAttributes(p.isEmpty() ? m_index.source : m_index.source + QLatin1Char('/') + p);
        if (!now.exists || !now.isDirectory || now.isReparsePoint || now.modified != recorded) {
            setErrorString(QStringLiteral("源目录已改变：%1（修改时间 %2 → %3）")
                               .arg(p)
                               .arg(recorded)
                               .arg(now.exists ? now.modified : 0));
            return false;
        }
    }
    return !cancelled(m_cancel);
}

}  // namespace zoravi::transfer::folder2
