/*
 * Turns the incoming stream back into a folder tree inside the partial folder, then moves the
 * finished tree into the receive folder. open must succeed before write, and finish comes last;
 * write is a state machine over header, entry record, file bytes and file digest that accepts
 * chunks cut at any byte. Each entry is announced in the journal before it is created, and each
 * file gets a second record once its digest matches. A failure clears m_good, after which write
 * refuses more data. A running commit may still use the journal and the partial folder, so the
 * destructor and dropPartial wait for it before closing them.
 */
#include "transfer/payload/folder2_writer.h"

#include "platform/directory_chain.h"
#include "platform/write_all.h"
#include "transfer/payload/folder2_journal.h"
#include "transfer/payload/safe_paths.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonValue>
#include <QtEndian>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zoravi::transfer::folder2 {

namespace {

constexpr qint64 maxHeaderLength = 4084;  // a header block of at most 4,096 bytes
constexpr quint32 maxWrittenEntryText = maxRecord - 4;
constexpr int rootLimit = 225;

const QString pathText = QStringLiteral("无法创建文件夹接收目录，请检查权限或链接路径");
const QString recordLengthText = QStringLiteral("文件夹目录记录长度无效");
// Names the folder the finished tree moves to; written before the move, removed with the other records.
const QByteArray savedMarker = QByteArrayLiteral("saved2");

// The name tried for the n-th collision; a cut never splits a character.
QString candidateName(const QString& root, int n)
{
    const QString fitted = fitEntryName(root, n == 0 ? 0 : 8);
    if (n == 0)
        return fitted;
    // Cutting at 225 UTF-16 units can leave the first half of a surrogate pair at the end, which
    // is dropped. The longest suffix, " (9999)", adds 7.
    QString base = fitted.left(rootLimit);
    if (base.size() < fitted.size() && !base.isEmpty() && base.back().isHighSurrogate())
        base.chop(1);
    return base + QStringLiteral(" (%1)").arg(n);
}

QString lastName(const QString& path)
{
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

// Keeps the slash, so the result plus a name is a full path: "a/b" gives "a/", and a top-level
// name gives an empty string.
QString parentOf(const QString& path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : path.left(slash + 1);
}

}  // namespace

Writer::Writer(const File& file, const QString& receiveFolder, const CancelFlag& cancel)
    : m_file(file), m_receiveFolder(receiveFolder), m_cancel(cancel)
{
    m_partial = longPath(receiveFolder) + QStringLiteral("/.zoravi-partial/") + file.id + QStringLiteral(".folder");
    m_tree = m_partial + QStringLiteral("/tree");
}

// A transfer stopped midway leaves a last checkpoint to resume from; after a failure or a
// completed move none is written.
Writer::~Writer()
{
    if (m_opened && m_good && !m_finished)
        saveCheckpoint(true);
    // The commit thread uses the journal's and the partial folder's descriptors.
    if (m_commit.valid())
        m_commit.wait();
    m_current.reset();
    m_journal.close();
    m_guard.release();
}

void Writer::setCheckpointInterval(qint64 milliseconds, qint64 bytes)
{
    m_checkpointMs = milliseconds;
    m_checkpointBytes = bytes;
}

bool Writer::fail(const QString& message, FailureKind kind)
{
    // The first message wins: once m_good is false with a text set, later failures change nothing.
    // A cancelled write clears m_good without a text, so a failure after it can still be reported.
    if (m_good || m_error.isEmpty()) {
        m_error = message;
        m_errorKind = kind;
    }
    m_good = false;
    // The claim on disk is settled when the failure is reported.
    if (m_commit.valid())
        m_commit.wait();
    return false;
}

QString Writer::itemPath(const Entry& entry) const
{
    return m_tree + QLatin1Char('/') + fitPath(entry.path);
}

void Writer::noteSaved(const Entry& entry, const QString& saved)
{
    // Only names that were cut are kept, keyed by the saved path, so that beginEntry can name both
    // entries when two of them shorten to the same one.
    if (lastName(saved) != lastName(entry.path))
        m_cutNames.insert(saved, entry.path);
}

// Tells three states on disk apart: a tree already moved away, a checkpoint to resume from, or a
// fresh start. offset is the stream position to go on from; the full size means that nothing is
// left but finish.
bool Writer::open(qint64& offset)
{
    if (!m_good)
        return false;
    if (!isValidId(m_file.id) || !m_file.name.endsWith(folder2SourceSuffix) || m_file.secret.size() != 32
        || m_file.size < 12 || cancelled(m_cancel))
        return fail(pathText);
    const QString partialRelative = QStringLiteral(".zoravi-partial/") + m_file.id + QStringLiteral(".folder");
    if (!checkLinkFree(m_receiveFolder, partialRelative + QStringLiteral("/tree"), true)
        || !m_partialGuard.hold(m_receiveFolder, partialRelative + QStringLiteral("/tree")))
        return fail(pathText);
    const int partial = m_partialGuard.directoryFd();
    // A marker next to an existing tree only means that the move did not happen, so that case goes
    // on like any other partial folder.
    if (platform::entryStatusAt(partial, savedMarker).exists && !platform::entryStatusAt(partial, "tree").exists) {
        // Stopped between the final rename and the removal of the records: the verified folder is in place.
        if (!adoptSaved())
            return dropPartial(QStringLiteral("接收目录已改变，无法恢复，请取消后重新发送"));
        m_opened = true;
        offset = m_file.size;
        return true;
    }
    if (::mkdirat(partial, "tree", 0777) != 0 && errno != EEXIST)
        return fail(pathText);
    const platform::EntryStatus tree = platform::entryStatusAt(partial, "tree");
    if (!tree.directory || tree.symlink || !checkLinkFree(m_partial, QStringLiteral("state2.json"), false)
        || !checkLinkFree(m_partial, QStringLiteral("journal2"), false))
        return fail(pathText);

    const int journal = platform::openRegularAt(partial, "journal2", O_RDWR | O_CREAT, 0600);
    if (!adoptHandle(m_journal, journal, QIODevice::ReadWrite | QIODevice::Unbuffered))
        return fail(QStringLiteral("无法打开文件夹断点记录"));

    // A cancelled resume keeps the partial folder for another try; one that fails otherwise has it
    // removed.
    if (platform::entryStatusAt(partial, "state2.json").exists)
        return resume(offset) || (!cancelled(m_cancel) && dropPartial(m_error));

    // Journal records without a state file cannot be tied to a stream position, so the partial
    // folder is dropped.
    if (m_journal.size() != 0)
        return dropPartial(QStringLiteral("断点记录缺失，请取消后重新发送"));
    m_journalLength = 0;
    m_opened = true;
    m_sinceCheckpoint.start();
    offset = 0;
    // The first checkpoint comes before the first journal record, since a filled journal without a
    // state file is dropped at the next open.
    return saveCheckpoint(true);
}

bool Writer::write(const QByteArray& chunk)
{
    if (!m_opened || !m_good || cancelled(m_cancel))
        return false;
    if (chunk.size() > m_file.size - m_offset)
        return false;

    const char* data = chunk.constData();
    qint64 left = chunk.size();
    // Each pass takes only what the current part still needs, so a chunk may end inside a length
    // field or hold many small entries. Malformed data fails as Final, while disk errors use
    // fail's default kind.
    while (left > 0 && !cancelled(m_cancel)) {
        if (!m_headerDone) {
            // The first 12 bytes give the JSON length, then need grows: with 90 bytes of JSON it
            // goes from 12 to 102. The length is checked again after the append, so an oversized
            // one fails at once, even at the end of a chunk.
            qint64 need = 12;
            if (m_header.size() >= 12) {
                const qint64 length = qFromBigEndian<quint32>(m_header.constData() + 8);
                need = 12 + length;
                if (length > maxHeaderLength || need > m_file.size)
                    return fail(QStringLiteral("文件夹头部过大"), FailureKind::Final);
            }
            const qint64 take = qMin(need - qint64(m_header.size()), left);
            m_header.append(data, take);
            data += take;
            left -= take;
            m_offset += take;
            if (m_header.size() >= 12) {
                const qint64 length = qFromBigEndian<quint32>(m_header.constData() + 8);
                if (length > maxHeaderLength || 12 + length > m_file.size)
                    return fail(QStringLiteral("文件夹头部过大"), FailureKind::Final);
                if (m_header.size() == 12 + length) {
                    QString problem;
                    if (!acceptHeader(problem))
                        return fail(problem, FailureKind::Final);
                }
            }
        } else if (m_inBody) {
            // Position within the file's content, as m_offset counts the whole stream; an empty
            // file goes straight to its digest.
            const qint64 b = m_offset - m_entry.start - m_entry.record.size();
            if (b < m_entry.size) {
                const qint64 take = qMin(m_entry.size - b, left);
                if (!platform::writeAllFd(m_current.get(), data, take))
                    return fail(QStringLiteral("接收磁盘空间不足或写入失败"));
                m_fileSha.addData(QByteArrayView(data, take));
                data += take;
                left -= take;
                m_offset += take;
            } else {
                const qint64 take = qMin(digestSize - qint64(m_footer.size()), left);
                m_footer.append(data, take);
                data += take;
                left -= take;
                m_offset += take;
                if (m_footer.size() == digestSize && !finishFile())
                    return false;
            }
        } else {
            if (m_created == m_count)
                return fail(recordLengthText, FailureKind::Final);
            qint64 need = 4;
            if (m_record.size() >= 4) {
                const quint32 length = qFromBigEndian<quint32>(m_record.constData());
                if (length > maxWrittenEntryText)
                    return fail(recordLengthText, FailureKind::Final);
                need = 4 + qint64(length);
            }
            const qint64 take = qMin(need - qint64(m_record.size()), left);
            m_record.append(data, take);
            data += take;
            left -= take;
            m_offset += take;
            if (m_record.size() >= 4) {
                const quint32 length = qFromBigEndian<quint32>(m_record.constData());
                if (length > maxWrittenEntryText)
                    return fail(recordLengthText, FailureKind::Final);
                if (m_record.size() == 4 + qint64(length) && !beginEntry())
                    return false;
            }
        }
    }
    if (cancelled(m_cancel)) {
        m_good = false;
        return false;
    }
    return saveCheckpoint(false);
}

bool Writer::acceptHeader(QString& problem)
{
    if (m_header.size() < 12 || !m_header.startsWith(QByteArrayView(magic, 8))) {
        problem = QStringLiteral("文件夹传输格式无效");
        return false;
    }
    problem = QStringLiteral("文件夹目录记录无效");
    const QJsonObject header = QJsonDocument::fromJson(m_header.mid(12)).object();
    const QJsonValue version = header.value(QStringLiteral("version"));
    const QJsonValue root = header.value(QStringLiteral("root"));
    const double count = header.value(QStringLiteral("count")).toDouble(-1);
    const double bodySize = header.value(QStringLiteral("bodySize")).toDouble(-1);
    if (!version.isDouble() || version.toDouble() != 2 || !root.isString() || !isReceivableName(root.toString()))
        return false;
    // The range check comes first so that the cast is defined; casting back then refuses
    // fractions, as 2.5 becomes 2 and differs.
    if (count < 0 || count > double(maxCount) || double(qint64(count)) != count)
        return false;
    // The body must fill the stream exactly: a 1000-byte payload with a 102-byte header needs a
    // bodySize of 898.
    if (bodySize < 0 || bodySize > double(maxBodySize) || double(qint64(bodySize)) != bodySize
        || qint64(bodySize) != m_file.size - m_header.size())
        return false;
    m_root = root.toString();
    m_count = qint64(count);
    beginDigest(m_payloadSha, m_root);
    m_headerDone = true;
    problem.clear();
    return true;
}

bool Writer::beginEntry()
{
    Entry entry;
    if (m_created >= m_count || !parseEntry(m_record, entry))
        return fail(QStringLiteral("文件夹条目无效或超过传输大小"), FailureKind::Final);
    // m_offset already counts the record, so the entry starts that far back; the next check keeps
    // its content and digest within the stream.
    entry.start = m_offset - entry.record.size();
    if (entry.length > m_file.size - entry.start)
        return fail(QStringLiteral("文件夹条目无效或超过传输大小"), FailureKind::Final);
    m_entry = entry;
    const qint64 journalLength = m_journalLength;

    // Names too long for this file system are saved cut (the same cut for the same name, so whatever lies below
    // a cut folder lands in it).
    const QString saved = fitPath(entry.path);
    // Unsynced: a crash before the next commit loses the record, and the resume removes the entry it announced.
    if (!m_guard.hold(m_tree, saved)
        || !appendJournalRecordAt(m_journal.handle(), m_journalLength, char(JournalRecord::EntryBegun), entry.record))
        return fail(QStringLiteral("无法写入目录记录，或接收路径包含链接"));

    const QByteArray name = platform::entryNameBytes(lastName(saved));
    bool created = false;
    if (entry.isDir) {
        created = ::mkdirat(m_guard.directoryFd(), name.constData(), 0777) == 0;
    } else {
        // Created exclusively in the held folder, so it is a regular file: O_NONBLOCK has no effect on it and
        // saves clearing it again.
        m_current.reset(platform::openRegularAt(m_guard.directoryFd(), name, O_RDWR | O_CREAT | O_EXCL | O_NONBLOCK));
        created = m_current.valid();
    }
    if (!created) {
        // The journal only lists what exists in the tree.
        cutJournal(journalLength);
        // A clash comes from shortening when this name was cut or an earlier cut name took the
        // spot. An earlier uncut entry is not in m_cutNames, so its path is put together from the
        // parent and the saved name.
        const bool cut = lastName(saved) != lastName(entry.path) || m_cutNames.contains(saved);
        if (cut && platform::entryStatusAt(m_guard.directoryFd(), name).exists) {
            const QString other = m_cutNames.value(saved, parentOf(entry.path) + lastName(saved));
            return fail(QStringLiteral("“%1”与“%2”的名称过长，截短后相同，无法同时保存").arg(other, entry.path));
        }
        return fail(QStringLiteral("无法创建接收条目，可能有重名或磁盘权限问题：") + entry.path);
    }
    noteSaved(entry, saved);
    // Only records enter the payload digest; file contents are covered by their own digests. Added
    // after the creation, so the digest and m_created count just the entries that exist in the
    // tree.
    m_payloadSha.addData(entry.record);
    ++m_created;
    m_record.clear();
    m_footer.clear();
    m_fileSha.reset();
    // Empty files are in the body state too: their 32 digest bytes still follow.
    m_inBody = !entry.isDir;
    return true;
}

bool Writer::finishFile()
{
    // Checked before anything is recorded, so no FileDone record is written for a file whose bytes
    // differ from the digest that came with it.
    if (m_fileSha.result() != m_footer)
        return fail(QStringLiteral("文件内容校验失败：") + m_entry.path, FailureKind::Final);
    // FileDone claims a verified file: its bytes reach the disk at the same group commit as the record, before
    // the checkpoint that counts it. Written unbuffered, so there is nothing to flush.
    const PathAttributes written = attributesOf(platform::descriptorStatus(m_current.get()));
    m_current.reset();
    if (!written.exists || written.isDirectory || written.size != m_entry.size
        || !appendJournalRecordAt(m_journal.handle(), m_journalLength, char(JournalRecord::FileDone),
                                  m_footer + bigEndian64(written.modified)))
        return fail(QStringLiteral("无法保存文件校验记录"));
    m_inBody = false;
    m_footer.clear();
    return true;
}

bool Writer::cutJournal(qint64 length)
{
    if (!m_journal.resize(length) || !m_journal.seek(length))
        return false;
    // The next append goes to m_journalLength, so it changes only when the file really has that
    // length.
    m_journalLength = length;
    return true;
}

bool Writer::adoptSaved()
{
    platform::DirectoryChain receive;
    if (!receive.hold(longPath(m_receiveFolder)))
        return false;
    const QString saved = savedFolderNamed(m_partialGuard.directoryFd(), savedMarker, receive.fd(), m_receiveFolder);
    if (saved.isEmpty())
        return false;
    // finish sees this name and skips the stream checks and the move.
    m_savedName = saved;
    return true;
}

// The commit has to end and the descriptors be given up before the folder under them is removed.
// FreshStart is reported only when the removal worked, since leftovers would be met again by the
// next open.
bool Writer::dropPartial(const QString& reason)
{
    if (m_commit.valid())
        m_commit.wait();
    m_current.reset();
    m_journal.close();
    m_guard.release();
    m_partialGuard.release();
    m_opened = false;
    const bool removed = removePartialFolder(m_receiveFolder, m_file.id);
    m_good = false;
    m_error = reason;
    m_errorKind = removed ? FailureKind::FreshStart : FailureKind::Retryable;
    return false;
}

void Writer::removeRecords()
{
    // The marker stays until task cleanup: a stop before the task kept its result finds the folder again.
    const int partial = m_partialGuard.directoryFd();
    ::unlinkat(partial, "state2.json", 0);
    ::unlinkat(partial, "journal2", 0);
    m_partialGuard.release();
}

Result Writer::finish()
{
    Result result;
    if (!m_savedName.isEmpty()) {
        // Keeps the destructor from saving a checkpoint for a transfer whose journal this run did
        // not open.
        m_finished = true;
        removeRecords();
        result.ok = true;
        result.result = QDir(longPath(m_receiveFolder)).filePath(m_savedName);
        return result;
    }
    // Complete means that all bytes are consumed and nothing is half done: no file in progress, no
    // partial record, and as many entries as the header announced.
    if (!m_good || cancelled(m_cancel) || m_offset != m_file.size || !m_headerDone || m_inBody
        || !m_record.isEmpty() || m_created != m_count) {
        result.message = m_error.isEmpty() ? QStringLiteral("文件夹尚未完整接收") : m_error;
        result.kind = m_errorKind;
        return result;
    }
    // The digest takes in the root name, the records in arrival order, the entry count and the
    // stream size, so a lost, reordered or altered entry fails here even though each file matched
    // its own digest.
    if (finishDigest(m_payloadSha, m_created, m_file.size) != m_file.sha256) {
        fail(QStringLiteral("文件夹目录完整性校验失败"), FailureKind::Final);
        result.message = m_error;
        result.kind = m_errorKind;
        return result;
    }
    if (!saveCheckpoint(true)) {
        result.message = m_error;
        result.kind = m_errorKind;
        return result;
    }
    m_current.reset();
    m_guard.release();
    m_journal.close();

    platform::DirectoryChain receive;
    const int partial = m_partialGuard.directoryFd();
    if (receive.hold(longPath(m_receiveFolder))) {
        // With "Photos" and "Photos (1)" taken, i = 2 tries "Photos (2)".
        for (int i = 0; i <= 9999 && !cancelled(m_cancel); ++i) {
            const QString name = candidateName(m_root, i);
            if (!isSafeEntryName(name) || !checkLinkFree(m_receiveFolder, name, false))
                continue;
            const QByteArray nameBytes = platform::entryNameBytes(name);
            if (platform::entryStatusAt(receive.fd(), nameBytes).exists)
                continue;
            // Named before the move, so that a stop right after it still finds the folder complete.
            if (!platform::replaceFileAt(partial, savedMarker, name.toUtf8()))
                break;
            // Does not overwrite: a folder that appeared since the check gives TargetExists, and
            // the next round rewrites the marker with its own name. If the move fails outright,
            // "tree" is still in the partial folder and open ignores the marker.
            const platform::Placement placement =
                platform::renameNoReplaceAt(partial, "tree", receive.fd(), nameBytes);
            if (placement == platform::Placement::TargetExists)
                continue;
            if (placement == platform::Placement::Failed)
                break;
            m_finished = true;
            removeRecords();
            result.ok = true;
            result.result = QDir(longPath(m_receiveFolder)).filePath(name);
            return result;
        }
    }
    fail(QStringLiteral("无法保存接收文件夹，请检查目录权限"));
    result.message = m_error;
    result.kind = m_errorKind;
    return result;
}

}  // namespace zoravi::transfer::folder2
