/*
 * Turns a stream of payload bytes into a folder tree on disk, and picks the work up again after a
 * stop. Calls go in one order: open reports the offset to continue from, each write is followed by
 * saveState, and finish puts the tree in place. m_written, the position in the whole payload,
 * decides what the next byte is: header block, file content or digest. The open file, its running
 * hash and its digest buffer describe one entry, the one numbered m_currentEntry. Once m_good is
 * cleared nothing sets it again, so write and saveState refuse from then on.
 */
#include "transfer/payload/folder_writer.h"

#include "transfer/payload/safe_paths.h"

#include <QDir>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtEndian>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zoravi::transfer {

namespace {

constexpr qint64 pieceSize = 1024 * 1024;
// A checkpoint short of the end is resumed only at a multiple of this, so chunks have to end on
// such boundaries for their checkpoints to be usable.
constexpr qint64 writerResumeUnit = 1024 * 1024;
// A checkpoint above this size reads as missing, which makes open start again from offset 0.
constexpr qint64 stateLimit = 8 * 1024 * 1024;

const QByteArray treeName = QByteArrayLiteral("tree");
const QByteArray headerName = QByteArrayLiteral("header");
const QByteArray stateName = QByteArrayLiteral("state.json");
// Names the folder the tree was saved under; written before the final move.
const QByteArray savedMarker = QByteArrayLiteral("saved");

const QString pathText = QStringLiteral("无法创建文件夹接收目录，请检查权限或链接路径");
const QString changedTreeText = QStringLiteral("接收目录内容已改变，无法完成保存");

// The whole content of a small regular file of the held folder, or nothing when it is missing, a link or larger
// than the limit.
QByteArray readSmallFile(int directoryFd, const QByteArray& name, qint64 limit)
{
    QFile file;
    if (!adoptHandle(file, platform::openRegularAt(directoryFd, name, O_RDONLY), QIODevice::ReadOnly)
        || file.size() > limit)
        return {};
    // Asking for one byte more than the limit shows a file that grew after the size check; it is
    // then refused instead of being cut.
    const QByteArray content = file.read(limit + 1);
    return content.size() > limit ? QByteArray() : content;
}

// Empty text passes, as a checkpoint taken outside a digest has an empty footer. The check has to
// come before QByteArray::fromHex, which skips characters that are not hex instead of failing.
bool isLowerHex(const QString& text)
{
    for (const QChar c : text) {
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))))
            return false;
    }
    return true;
}

// Drops the last character, a surrogate pair as a whole.
void chopCharacter(QString& text)
{
    text.chop(text.size() >= 2 && text.back().isLowSurrogate() && text.at(text.size() - 2).isHighSurrogate() ? 2 : 1);
}

// The i-th name tried for the received folder: the root, then the root cut to 225 units with " (i)". Linux also
// limits a name to 255 UTF-8 bytes, so the cut goes further where the number would not fit otherwise.
QString folderCandidate(const QString& root, int i)
{
    if (i == 0)
        return fitEntryName(root);
    QString base = root;
    while (base.size() > 225)
        chopCharacter(base);
    // With 225 three-byte characters and i = 1, the suffix takes 4 bytes, so the base shrinks to
    // 83 characters: 249 + 4 = 253 bytes, while 84 would give 256. A base of 225 ASCII characters
    // stays whole at 229 bytes.
    const QString suffix = QStringLiteral(" (%1)").arg(i);
    while (!base.isEmpty() && (base + suffix).toUtf8().size() > 255)
        chopCharacter(base);
    return base + suffix;
}

// Hashes the first `length` bytes of the file from its start; false on a short read or a set cancel flag.
bool hashPrefix(QFile& file, qint64 length, platform::RunningSha256& hash, const CancelFlag& cancel)
{
    if (!file.seek(0))
        return false;
    // At least one byte is allocated even for length 0; the loop is then skipped and the hash
    // stays that of empty content.
    QByteArray buffer(qMin(qMax<qint64>(length, 1), pieceSize), Qt::Uninitialized);
    for (qint64 remaining = length; remaining > 0;) {
        if (cancelled(cancel))
            return false;
        const qint64 count = file.read(buffer.data(), qMin(remaining, pieceSize));
        if (count <= 0)
            return false;
        hash.addData(QByteArrayView(buffer.constData(), count));
        remaining -= count;
    }
    return !cancelled(cancel);
}

}  // namespace

// The id becomes part of a path, so the paths are built only from a valid one. With an invalid id
// they stay empty, and open refuses before using them.
FolderWriter::FolderWriter(const File& file, const QString& receiveFolder, const CancelFlag& cancel)
    : m_file(file), m_receiveFolder(receiveFolder), m_cancel(cancel)
{
    if (isValidId(file.id)) {
        m_partialRelative = QStringLiteral(".zoravi-partial/") + file.id + QStringLiteral(".folder");
        m_treePath = longPath(receiveFolder) + QLatin1Char('/') + m_partialRelative + QStringLiteral("/tree");
    }
}

// Partial data stays on disk, so that a later writer for the same id can resume it.
FolderWriter::~FolderWriter()
{
    closeCurrent();
}

bool FolderWriter::fail(const QString& message, FailureKind kind)
{
    // The first message wins: a later failure replaces neither text nor kind. A failure that only
    // cleared m_good left no message, so the next call here may still supply one.
    if (m_good || m_error.isEmpty()) {
        m_error = message;
        m_errorKind = kind;
    }
    m_good = false;
    return false;
}

// Neither syncs the file nor resets m_currentEntry, the hash or the digest buffer. Callers that
// need the bytes on disk sync first, and openEntry resets the rest when it moves to another entry.
void FolderWriter::closeCurrent()
{
    m_current.close();
    m_entryGuard.release();
}

QString FolderWriter::entryLocation(const FolderIndex::Entry& entry) const
{
    return m_treePath + QLatin1Char('/') + entry.path;
}

bool FolderWriter::open(qint64& offset)
{
    if (!m_good || m_opened)
        return false;
    // The header block starts with 12 fixed bytes, the last four being its length field, so a
    // smaller payload cannot be valid.
    if (!isValidId(m_file.id) || !isFolder(m_file) || m_file.size < 12 || m_file.secret.size() != 32
        || cancelled(m_cancel))
        return fail(pathText);
    const QString receive = longPath(m_receiveFolder);
    if (!checkLinkFree(receive, m_partialRelative + QStringLiteral("/tree"), true) || !m_receive.hold(receive)
        || !m_partial.hold(receive + QLatin1Char('/') + m_partialRelative))
        return fail(pathText);
    // Marker present and tree gone means the move took place. If both are there, the stop came
    // between writing the marker and moving, so the marker is ignored and the checkpoint is
    // resumed as usual.
    if (platform::entryStatusAt(m_partial.fd(), savedMarker).exists
        && !platform::entryStatusAt(m_partial.fd(), treeName).exists) {
        // Stopped after the final move, before the task kept its result: the verified folder is in place.
        if (!adoptSaved())
            return dropPartial(QStringLiteral("接收目录已改变，无法恢复，请取消后重新发送"));
        m_opened = true;
        // Counting everything as received leaves no room for more: write refuses a chunk that is
        // not empty, and finish returns the saved name.
        m_written = m_file.size;
        offset = m_file.size;
        return true;
    }
    if (::mkdirat(m_partial.fd(), treeName.constData(), 0777) != 0) {
        // Kept before the status call, which may overwrite errno. An existing tree is expected
        // when resuming, but only a real directory is accepted, not a link to one.
        const int error = errno;
        const platform::EntryStatus tree = platform::entryStatusAt(m_partial.fd(), treeName);
        if (error != EEXIST || !tree.directory || tree.symlink)
            return fail(pathText);
    }

    const QJsonObject checkpoint =
        QJsonDocument::fromJson(readSmallFile(m_partial.fd(), stateName, stateLimit)).object();
    // A missing, oversized or unparsable checkpoint gives an empty object, and the transfer starts
    // from 0. Files left in the tree do no harm, because openEntry empties each one before writing
    // to it.
    if (checkpoint.isEmpty()) {
        m_opened = true;
        m_written = 0;
        offset = 0;
        return true;
    }
    if (resume(checkpoint, offset))
        return true;
    // A cancelled check proves nothing against the partial data, so it is kept; only a real
    // mismatch drops it.
    if (cancelled(m_cancel))
        return false;
    return dropPartial(m_error.isEmpty() ? QStringLiteral("文件夹续传记录与已收内容不符") : m_error);
}

// Rebuilds the state write would have had at the checkpoint: header, digests, digest buffer, index
// and open file. Members are filled in along the way, so a failure leaves them half set and the
// writer has to be given up, which open does.
bool FolderWriter::resume(const QJsonObject& checkpoint, qint64& offset)
{
    if (checkpoint.value(QStringLiteral("sha256")).toString() != m_file.sha256
        || checkpoint.value(QStringLiteral("size")).toInteger(-1) != m_file.size)
        return fail(QStringLiteral("文件夹续传记录与本次传输不一致"));

    const qint64 resume = checkpoint.value(QStringLiteral("offset")).toInteger(-1);
    const QString footer = checkpoint.value(QStringLiteral("footer")).toString();
    // For a payload of 2,500,000 bytes the offsets 0, 1048576, 2097152 and 2500000 pass. The
    // footer may hold a full digest, not just part of one: a checkpoint right after a file's
    // digest still finds it in the buffer, which is cleared when the next entry opens.
    if (resume < 0 || resume > m_file.size || (resume != m_file.size && resume % writerResumeUnit != 0)
        || footer.size() > 2 * folder1::digestSize || footer.size() % 2 != 0 || !isLowerHex(footer)) {
        m_good = false;
        return false;
    }
    m_header = readSmallFile(m_partial.fd(), headerName, folder1::maxHeaderBlock);
    m_digests = checkpoint.value(QStringLiteral("digests")).toObject().toVariantMap();
    m_digestBuffer = QByteArray::fromHex(footer.toLatin1());

    // The saved header must be exactly what the offset says had arrived: a longer buffer would shift every
    // later byte.
    qint64 needed = 12;
    if (m_header.size() >= 12 && !neededHeaderLength(needed)) {
        m_good = false;
        return false;
    }
    // With a 212-byte header and offset 1048576 exactly 212 bytes must be stored; with offset 0,
    // none. If the announced header is longer than the offset, the stored part must be as long as
    // the offset, and write goes on appending to it.
    if (m_header.size() != qMin(resume, needed)) {
        m_good = false;
        return false;
    }
    // A header still incomplete skips this: no entry can have been written yet, so there is
    // nothing to verify.
    if (m_header.size() == needed) {
        if (!acceptHeader() || !verifyReceived(resume)) {
            m_good = false;
            return false;
        }
    }
    m_written = resume;
    m_opened = true;
    offset = resume;
    return true;
}

bool FolderWriter::adoptSaved()
{
    const QString saved = savedFolderNamed(m_partial.fd(), savedMarker, m_receive.fd(), m_receiveFolder);
    if (saved.isEmpty())
        return false;
    m_savedName = saved;
    return true;
}

// Lets go of the open file and the held directory before removing them. The reason is set
// directly, not through fail, so that it replaces any earlier message. If removal fails, old data
// may remain, and the kind is Retryable rather than FreshStart.
bool FolderWriter::dropPartial(const QString& reason)
{
    closeCurrent();
    m_partial.release();
    m_opened = false;
    const bool removed = removePartialFolder(m_receiveFolder, m_file.id);
    m_good = false;
    m_error = reason;
    m_errorKind = removed ? FailureKind::FreshStart : FailureKind::Retryable;
    return false;
}

bool FolderWriter::neededHeaderLength(qint64& needed) const
{
    // Reads bytes 8 to 11, so the caller must have 12 bytes buffered. Bytes 00 00 00 C8 mean 200,
    // giving 212. Widening to 64 bits before the addition keeps the largest field value from
    // wrapping round.
    needed = 12 + qint64(qFromBigEndian<quint32>(m_header.constData() + 8));
    return needed <= folder1::maxHeaderBlock && needed <= m_file.size;
}

bool FolderWriter::createDirectory(const QString& relative)
{
    PathGuard& guard = m_entryGuard;  // consecutive entries of one folder reopen nothing
    if (!guard.hold(m_treePath, relative))
        return false;
    const QByteArray name = platform::entryNameBytes(relative.section(QLatin1Char('/'), -1));
    if (name.isEmpty())
        return false;
    if (::mkdirat(guard.directoryFd(), name.constData(), 0777) == 0)
        return true;
    const int error = errno;
    const platform::EntryStatus status = platform::entryStatusAt(guard.directoryFd(), name);
    // Resuming runs through every directory again, so one that exists already counts as success
    // unless a link or a file has taken its name.
    return error == EEXIST && status.directory && !status.symlink;
}

// The File's sha256 covers the header block alone; file contents are covered by the digests that
// follow them. The hash is compared first, so bytes that do not match are never parsed. Used for a
// fresh header and for a resumed one, so both arrive at the same fitted paths.
bool FolderWriter::acceptHeader()
{
    if (QString::fromLatin1(platform::RunningSha256::hash(m_header).toHex()) != m_file.sha256
        || !parseFolderIndex(m_header, m_index) || m_index.total != m_file.size)
        return fail(QStringLiteral("文件夹目录信息校验失败"), FailureKind::Final);
    // From here on every path is where the entry is saved: names too long for this file system cut, the same cut
    // for the same name. Two that meet would write into one file.
    QHash<QString, QString> saved;
    saved.reserve(m_index.entries.size());
    for (FolderIndex::Entry& entry : m_index.entries) {
        const QString fitted = fitPath(entry.path);
        // Keys are case-folded, so "A.txt" and "a.txt" count as meeting too. The value keeps the
        // path as sent, for the message.
        const auto taken = saved.constFind(fitted.toCaseFolded());
        if (taken != saved.cend())
            return fail(QStringLiteral("“%1”与“%2”的名称过长，截短后相同，无法同时保存").arg(*taken, entry.path));
        saved.insert(fitted.toCaseFolded(), entry.path);
        entry.path = fitted;
    }
    for (const FolderIndex::Entry& entry : std::as_const(m_index.entries)) {
        if (cancelled(m_cancel))
            return false;
        if (!checkLinkFree(m_treePath, entry.path, true))
            return fail(QStringLiteral("文件夹包含无效或链接路径"));
        if (entry.isDir && !createDirectory(entry.path)) {
            m_good = false;
            return false;
        }
    }
    m_entryGuard.release();
    m_indexAccepted = true;
    return true;
}

bool FolderWriter::openEntry(int entryNumber)
{
    // Besides saving work between chunks, this protects a resumed file: verifyReceived left it
    // open at the right position with its hash primed, and going on would cut it to nothing.
    if (m_currentEntry == entryNumber)
        return true;
    closeCurrent();
    m_hash.reset();
    m_digestBuffer.clear();
    m_currentEntry = entryNumber;
    const FolderIndex::Entry& entry = m_index.entries.at(entryNumber);
    if (!checkLinkFree(m_treePath, entry.path, true) || !m_entryGuard.hold(m_treePath, entry.path))
        return fail(QStringLiteral("接收路径已改变，已停止写入"));
    const QByteArray name = platform::entryNameBytes(entry.path.section(QLatin1Char('/'), -1));
    // Without O_EXCL, a file left from after the last checkpoint is taken over, and the resize
    // below empties it.
    const int fd = platform::openRegularAt(m_entryGuard.directoryFd(), name, O_RDWR | O_CREAT);
    m_current.setFileName(entryLocation(entry));
    if (!adoptHandle(m_current, fd, QIODevice::ReadWrite | QIODevice::Unbuffered) || !m_current.resize(0))
        return fail(QStringLiteral("无法创建接收文件"));
    return true;
}

bool FolderWriter::write(const QByteArray& chunk)
{
    if (!m_opened || !m_good)
        return false;
    // Subtracting from the total avoids a sum that could overflow, and refuses a chunk reaching
    // past the announced size before any of it is used.
    if (cancelled(m_cancel) || chunk.size() > m_file.size - m_written) {
        m_good = false;
        return false;
    }
    const qint64 length = chunk.size();
    qint64 at = 0;
    // Each pass consumes one stretch of a single kind, so one chunk may end a file, carry its
    // digest and begin the next. For an entry with offset 212 and size 5, content is at 212 to
    // 216, the digest at 217 to 248, and 249 belongs to what follows.
    while (at < length && !cancelled(m_cancel)) {
        const qint64 left = length - at;
        if (!m_indexAccepted) {
            // The length field is judged as soon as it is complete, before a byte more is kept.
            qint64 needed = 12;
            if (m_header.size() >= 12 && !neededHeaderLength(needed))
                return fail(QStringLiteral("文件夹目录信息过大或无效"), FailureKind::Final);
            // The first goal is 12 bytes; once they are in, the goal is the announced length.
            // Bytes beyond it stay in the chunk for the entries.
            const qint64 take = qMin(left, needed - qint64(m_header.size()));
            m_header.append(chunk.constData() + at, take);
            m_headerChanged = true;
            at += take;
            m_written += take;
            if (m_header.size() == 12 && !neededHeaderLength(needed))
                return fail(QStringLiteral("文件夹目录信息过大或无效"), FailureKind::Final);
            // The check above has replaced 12 by the announced length, so 12 bytes of a 212-byte
            // header are not taken for a whole one.
            if (m_header.size() == needed && !acceptHeader())
                return false;
            continue;
        }
        const int entryNumber = m_index.entryAt(m_written);
        if (entryNumber >= m_index.entries.size() || !openEntry(entryNumber)) {
            m_good = false;
            return false;
        }
        const FolderIndex::Entry& entry = m_index.entries.at(entryNumber);
        const qint64 within = m_written - entry.offset;
        // An empty file fails this at once and goes straight to its digest; openEntry has already
        // created it.
        if (within < entry.size) {
            const qint64 take = qMin(left, entry.size - within);
            if (m_current.write(chunk.constData() + at, take) != take)
                return fail(QStringLiteral("接收磁盘写入失败"));
            m_hash.addData(QByteArrayView(chunk.constData() + at, take));
            at += take;
            m_written += take;
            continue;
        }
        // A digest may be split between chunks; the buffer collects it, and a checkpoint stores
        // the part that has arrived.
        const qint64 take = qMin(left, folder1::digestSize - qint64(m_digestBuffer.size()));
        m_digestBuffer.append(chunk.constData() + at, take);
        at += take;
        m_written += take;
        if (m_digestBuffer.size() == folder1::digestSize) {
            if (m_digestBuffer != m_hash.result())
                return fail(QStringLiteral("文件夹内文件完整性校验失败，请重试"));
            // The next checkpoint claims this file complete: its bytes reach the disk before it is let go.
            if (!m_current.flush() || ::fdatasync(m_current.handle()) != 0) {
                m_good = false;
                return false;
            }
            // Kept for resuming, where verifyReceived hashes the file on disk again and compares
            // it with this value.
            m_digests.insert(QString::number(entryNumber), QString::fromLatin1(m_digestBuffer.toHex()));
            closeCurrent();
        }
    }
    if (cancelled(m_cancel)) {
        m_good = false;
        return false;
    }
    return true;
}

// The order matters: file bytes, then the header, then the checkpoint that vouches for both. A
// stop in between leaves the older checkpoint, and verifyReceived cuts off the extra bytes. Any
// failed step ends the writer.
bool FolderWriter::saveState()
{
    if (!m_opened || !m_good || cancelled(m_cancel))
        return false;
    if (m_current.isOpen() && !m_current.flush()) {
        m_good = false;
        return false;
    }
    // The checkpoint may only claim what is on the disk; completed files were synced as they completed.
    if (m_current.isOpen() && ::fdatasync(m_current.handle()) != 0) {
        m_good = false;
        return false;
    }
    // A long header arriving over several chunks is stored again after each. After a resume the
    // flag is still false, as the stored copy is the one that was read.
    if (m_headerChanged) {
        if (!platform::replaceFileAt(m_partial.fd(), headerName, m_header)) {
            m_good = false;
            return false;
        }
        m_headerChanged = false;
    }
    const QJsonObject checkpoint{{QStringLiteral("sha256"), m_file.sha256},
                                 {QStringLiteral("size"), m_file.size},
                                 {QStringLiteral("offset"), m_written},
                                 {QStringLiteral("digests"), QJsonObject::fromVariantMap(m_digests)},
                                 {QStringLiteral("footer"), QString::fromLatin1(m_digestBuffer.toHex())}};
    if (!platform::replaceFileAt(m_partial.fd(), stateName, QJsonDocument(checkpoint).toJson(QJsonDocument::Compact))) {
        m_good = false;
        return false;
    }
    return true;
}

// Brings the files back to the state at resumeOffset: each is cut to the bytes the checkpoint
// covers and hashed from its start. Finished files must match their recorded digest; the
// unfinished one stays open for write to continue.
bool FolderWriter::verifyReceived(qint64 resumeOffset)
{
    const QByteArray savedDigest = m_digestBuffer;
    m_digestBuffer.clear();
    for (int i = 0; i < m_index.entries.size(); ++i) {
        const FolderIndex::Entry& entry = m_index.entries.at(i);
        // Relies on entries being in offset order: nothing after this one can have received bytes.
        if (entry.offset >= resumeOffset)
            break;
        if (cancelled(m_cancel))
            return false;
        if (entry.isDir)
            continue;
        // With offset 1000, size 2000000 and resumeOffset 1048576, 1047576 bytes are expected. A
        // shorter file has lost data and fails; a longer one got bytes after the checkpoint and is
        // cut.
        const qint64 have = qMin(resumeOffset - entry.offset, entry.size);
        closeCurrent();
        if (!checkLinkFree(m_treePath, entry.path, false) || !m_entryGuard.hold(m_treePath, entry.path))
            return false;
        const QByteArray name = platform::entryNameBytes(entry.path.section(QLatin1Char('/'), -1));
        m_current.setFileName(entryLocation(entry));
        if (!adoptHandle(m_current, platform::openRegularAt(m_entryGuard.directoryFd(), name, O_RDWR),
                         QIODevice::ReadWrite | QIODevice::Unbuffered)
            || m_current.size() < have || !m_current.resize(have))
            return false;
        m_hash.reset();
        if (!hashPrefix(m_current, have, m_hash, m_cancel))
            return false;
        if (resumeOffset < entry.offset + entry.size + folder1::digestSize) {
            // The file in progress: continue it where the checkpoint left off.
            const qint64 digestBytes = qMax<qint64>(0, resumeOffset - entry.offset - entry.size);
            if (digestBytes != savedDigest.size() || !m_current.seek(have))
                return false;
            m_currentEntry = i;
            m_digestBuffer = savedDigest;
            return !cancelled(m_cancel);
        }
        // An entry without a recorded digest yields an empty string, which never equals a hash, so
        // it fails as well.
        if (QString::fromLatin1(m_hash.hexResult()) != m_digests.value(QString::number(i)).toString())
            return fail(QStringLiteral("已接收的文件被改动，无法继续此传输"));
        closeCurrent();
    }
    return !cancelled(m_cancel);
}

Result FolderWriter::finish()
{
    Result result;
    if (!m_savedName.isEmpty() && m_opened) {
        // The marker stays until task cleanup: a stop before the task kept its result finds the folder again.
        m_opened = false;
        result.ok = true;
        result.result = QDir(longPath(m_receiveFolder)).filePath(m_savedName);
        return result;
    }
    // saveState comes last, so it runs only for a complete payload. It leaves a checkpoint at the
    // full size, from which a stop before the move can be resumed without receiving anything
    // again.
    if (!m_opened || !m_good || cancelled(m_cancel) || m_written != m_file.size || !m_indexAccepted || !saveState()) {
        result.message = m_error.isEmpty() ? QStringLiteral("文件夹尚未完整接收") : m_error;
        result.kind = m_errorKind;
        return result;
    }
    closeCurrent();
    m_currentEntry = -1;
    // Contents were hashed as they arrived; this pass only makes sure that each entry is still
    // there, is no link, and has its expected type and, for a file, size.
    for (const FolderIndex::Entry& entry : std::as_const(m_index.entries)) {
        if (!checkLinkFree(m_treePath, entry.path, false)) {
            result.message = changedTreeText;
            return result;
        }
        const platform::EntryStatus status = platform::entryStatus(entryLocation(entry));
        const bool asReceived = entry.isDir ? status.directory : status.regular && status.size == entry.size;
        if (!status.exists || status.symlink || !asReceived) {
            result.message = changedTreeText;
            return result;
        }
    }

    for (int i = 0; i <= 9999 && !cancelled(m_cancel); ++i) {
        const QString candidate = folderCandidate(m_index.root, i);
        const QByteArray target = platform::entryNameBytes(candidate);
        // The existence test merely skips names known to be taken. The move itself refuses to
        // replace anything, so a folder that appears in between leads to the next number, with the
        // marker rewritten for it.
        if (target.isEmpty() || !checkLinkFree(m_receiveFolder, candidate, false)
            || platform::entryStatusAt(m_receive.fd(), target).exists)
            continue;
        // Named before the move, so that a stop right after it still finds the folder complete.
        if (!platform::replaceFileAt(m_partial.fd(), savedMarker, candidate.toUtf8())) {
            result.message = QStringLiteral("无法保存接收文件夹，请检查权限");
            return result;
        }
        switch (platform::renameNoReplaceAt(m_partial.fd(), treeName, m_receive.fd(), target)) {
        case platform::Placement::Placed:
            // The checkpoint has served; the marker alone stays until task cleanup.
            ::unlinkat(m_partial.fd(), stateName.constData(), 0);
            ::unlinkat(m_partial.fd(), headerName.constData(), 0);
            m_savedName = candidate;
            m_opened = false;
            result.ok = true;
            result.result = QDir(longPath(m_receiveFolder)).filePath(candidate);
            return result;
        case platform::Placement::TargetExists:
            continue;
        case platform::Placement::Failed:
            result.message = QStringLiteral("无法保存接收文件夹，请检查权限");
            return result;
        }
    }
    // Reached on cancel or after all 10000 names; the tree and its checkpoint are still in the
    // partial folder.
    result.message = QStringLiteral("已取消或同名文件夹过多");
    return result;
}

}  // namespace zoravi::transfer
