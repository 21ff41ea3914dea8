/*
 * Receives a single-file stream into a part file and a JSON checkpoint, and moves the part into
 * the receive folder once everything matches. open() comes first and returns the stream offset to
 * continue from, write() takes the bytes in order from there, and finish() checks and renames. The
 * header and footer are kept in memory and in the checkpoint, so the part holds body bytes only.
 * m_written counts stream bytes, while m_sha runs over the body bytes in the part. The first
 * failure clears m_good, after which writing and checkpointing are refused.
 */
#include "transfer/payload/stream_writer.h"

#include "platform/directory_chain.h"
#include "transfer/payload/plain_payload.h"
#include "transfer/payload/safe_paths.h"
#include "transfer/payload/stream_payload.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonValue>
#include <QtEndian>

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace zoravi::transfer::stream {

namespace {

// Leaves room for the largest header: 16384 bytes become 21848 characters in base64, and the other
// members are short.
constexpr qint64 checkpointLimit = 49152;
constexpr qint64 maxLengthField = maxHeaderBlock - 12;

const QString pathText = QStringLiteral("无法创建文件接收路径，请检查权限或链接");
const QString changedText = QStringLiteral("接收文件或续传记录已改变，请取消后重新发送");

QString partName(const QString& id)
{
    return id + QStringLiteral(".part");
}

QString checkpointName(const QString& id)
{
    return id + QStringLiteral(".part.stream.json");
}

quint32 lengthField(const QByteArray& header)
{
    // The caller must have checked that at least 12 bytes are there: 8 of magic and 4 of length.
    return qFromBigEndian<quint32>(header.constData() + 8);
}

bool readWholeNumber(const QJsonValue& value, qint64 low, qint64 high, qint64& out)
{
    if (!value.isDouble())
        return false;
    // JSON numbers are doubles. A value such as 1.5 yields the default -1, which differs from it
    // and is refused; a real -1 falls to the range check, since callers pass a low bound of 0 or
    // 1.
    const qint64 number = value.toInteger(-1);
    if (double(number) != value.toDouble() || number < low || number > high)
        return false;
    out = number;
    return true;
}

}  // namespace

Writer::Writer(const File& file, const QString& receiveFolder, const CancelFlag& cancel)
    : m_file(file), m_receiveFolder(receiveFolder), m_cancel(cancel)
{
    m_partPath = partialPath(receiveFolder, file.id);
    if (!m_partPath.isEmpty())
        m_checkpointPath = m_partPath + QStringLiteral(".stream.json");
}

Writer::~Writer()
{
    // An interrupted transfer keeps its latest bytes this way. After a failure nothing is written,
    // so the last good checkpoint stays in force.
    if (m_opened && m_good && !m_finished)
        saveCheckpoint(true);
    m_part.close();
    m_guard.release();
}

void Writer::setCheckpointInterval(qint64 milliseconds, qint64 bytes)
{
    m_checkpointMs = milliseconds;
    m_checkpointBytes = bytes;
}

bool Writer::fail(const QString& message, FailureKind kind)
{
    // The first message wins, as later errors are often mere consequences. A cancel clears m_good
    // without a message, so an error after it can still be recorded.
    if (m_good || m_error.isEmpty()) {
        m_error = message;
        m_errorKind = kind;
    }
    m_good = false;
    return false;
}

// Chooses between three starts: a finished file named by the checkpoint, a part restored from its
// checkpoint, or a new part. For a finished file the offset is the whole stream size, so the
// sender has nothing left to send.
bool Writer::open(qint64& offset)
{
    if (!m_good)
        return false;
    const QString rel = QStringLiteral(".zoravi-partial/") + partName(m_file.id);
    // 44 bytes is the least a stream can have: 12 before the JSON and 32 of footer.
    if (!isValidId(m_file.id) || !isStream(m_file) || m_file.secret.size() != 32 || m_file.size < 44
        || cancelled(m_cancel))
        return fail(pathText);
    if (!checkLinkFree(m_receiveFolder, rel, true)
        || !checkLinkFree(m_receiveFolder, rel + QStringLiteral(".stream.json"), false)
        || !m_guard.hold(m_receiveFolder, rel))
        return fail(pathText);

    const QByteArray checkpointBytes = checkpointName(m_file.id).toUtf8();
    const int directory = m_guard.directoryFd();
    if (platform::entryStatusAt(directory, checkpointBytes).exists) {
        QFile checkpoint;
        const int fd = platform::openRegularAt(directory, checkpointBytes, O_RDONLY);
        if (!adoptHandle(checkpoint, fd, QIODevice::ReadOnly) || checkpoint.size() > checkpointLimit)
            return fail(QStringLiteral("无法读取文件续传记录"));
        // Asking for one byte more than the limit catches a record that has grown since its size
        // was checked.
        const QByteArray content = checkpoint.read(checkpointLimit + 1);
        if (content.size() > checkpointLimit)
            return fail(QStringLiteral("无法读取文件续传记录"));
        const QJsonObject record = QJsonDocument::fromJson(content).object();
        // The checkpoint is written before the part: a stop in between leaves no part, which holds nothing yet.
        const bool partExists = platform::entryStatusAt(directory, partName(m_file.id).toUtf8()).exists;
        // Stopped between the final rename and the removal of this record: the verified file is in place.
        if (!partExists && adoptSaved(record)) {
            m_opened = true;
            offset = m_file.size;
            return true;
        }
        // A record whose part is missing can pass only if it covers no body bytes; otherwise
        // restore() finds the part too short and both files are dropped.
        if (!m_guard.openReadWrite(m_part, m_partPath, partExists) || !restore(record))
            return dropPartial(changedText);
    } else {
        // An empty part without a checkpoint is what a stop right after its creation left behind: nothing to lose.
        const platform::EntryStatus part = platform::entryStatusAt(directory, partName(m_file.id).toUtf8());
        if (part.exists && (!part.regular || part.size != 0))
            return dropPartial(QStringLiteral("续传记录缺失，请取消后重新发送"));
        if (!writeCheckpoint() || !m_guard.openReadWrite(m_part, m_partPath, part.exists))
            return fail(changedText);
    }
    // Must be set before the call at the end, because saveCheckpoint() refuses to work on a writer
    // that is not open.
    m_opened = true;
    m_writeBehind.restart(m_part.pos());
    m_sinceCheckpoint.start();
    offset = m_written;
    return saveCheckpoint(true);
}

// Gives up the partial state and returns false like fail(). FreshStart is reported only when both
// files are gone; if one cannot be removed, the failure keeps the default kind.
bool Writer::dropPartial(const QString& reason)
{
    m_part.close();
    const int directory = m_guard.directoryFd();
    for (const QString& name : { partName(m_file.id), checkpointName(m_file.id) }) {
        if (::unlinkat(directory, name.toUtf8().constData(), 0) != 0 && errno != ENOENT)
            return fail(changedText);
    }
    return fail(reason, FailureKind::FreshStart);
}

// Recognises a file that was already moved into place. It leaves m_written and m_footer alone,
// because finish() returns at once when m_savedName is set.
bool Writer::adoptSaved(const QJsonObject& checkpoint)
{
    const QString saved = checkpoint.value(QStringLiteral("saved")).toString();
    if (saved.isEmpty() || !isSafeEntryName(saved) || !checkLinkFree(m_receiveFolder, saved, false))
        return false;
    // The header gives the body's size; the digest of a finished record covers the whole body.
    const auto header = QByteArray::fromBase64Encoding(checkpoint.value(QStringLiteral("header")).toString().toLatin1(),
                                                       QByteArray::AbortOnBase64DecodingErrors);
    if (!header || checkpoint.value(QStringLiteral("sha256")).toString() != m_file.sha256)
        return false;
    m_header = *header;
    if (!acceptHeader())
        return false;
    QFile file;
    const int fd = platform::openRegularAt(m_guard.parentFd(), saved.toUtf8(), O_RDONLY);
    if (!adoptHandle(file, fd, QIODevice::ReadOnly | QIODevice::Unbuffered) || file.size() != m_bodySize)
        return false;
    platform::RunningSha256 digest;
    // The name alone proves nothing: it was recorded before the move, and another file may bear
    // it. Only the same size and the same body digest make it ours.
    if (!digest.addFrom(file, m_bodySize, m_cancel)
        || QString::fromLatin1(digest.hexResult()) != checkpoint.value(QStringLiteral("digest")).toString())
        return false;
    m_savedName = saved;
    return true;
}

// Rebuilds the in-memory state from the record and checks it against the part. On false the
// members may be half filled, so the caller must drop the partial state instead of going on.
bool Writer::restore(const QJsonObject& checkpoint)
{
    qint64 size = 0;
    if (checkpoint.value(QStringLiteral("sha256")).toString() != m_file.sha256 || m_file.sha256.isEmpty()
        || !readWholeNumber(checkpoint.value(QStringLiteral("size")), 0, maxStreamSize, size) || size != m_file.size)
        return false;
    qint64 written = 0;
    if (!readWholeNumber(checkpoint.value(QStringLiteral("offset")), 0, m_file.size, written))
        return false;
    const auto header = QByteArray::fromBase64Encoding(checkpoint.value(QStringLiteral("header")).toString().toLatin1(),
                                                       QByteArray::AbortOnBase64DecodingErrors);
    const auto footer = QByteArray::fromBase64Encoding(checkpoint.value(QStringLiteral("footer")).toString().toLatin1(),
                                                       QByteArray::AbortOnBase64DecodingErrors);
    if (!header || !footer)
        return false;
    m_written = written;
    m_header = *header;
    m_footer = *footer;
    // The offset counts the header bytes too, so it cannot be smaller than the header stored with
    // it.
    if (m_header.size() > maxHeaderBlock || m_footer.size() > footerSize || m_written < m_header.size())
        return false;

    const bool complete = m_header.size() >= 12 && qint64(m_header.size()) == 12 + qint64(lengthField(m_header));
    qint64 covered = 0;
    if (complete) {
        if (!acceptHeader())
            return false;
        // With a 112-byte header and a 1000-byte body, offset 612 covers 500 body bytes and no
        // footer, while offset 1120 covers all 1000 and needs exactly 8 stored footer bytes.
        const qint64 pastBody = qMax<qint64>(0, m_written - m_header.size() - m_bodySize);
        if (pastBody != m_footer.size())
            return false;
        covered = qMin(m_bodySize, m_written - m_header.size());
    } else {
        if (m_header.size() >= 12 && qint64(m_header.size()) > 12 + qint64(lengthField(m_header)))
            return false;
        // While the header is incomplete, it is all that has been received, so the offset equals
        // its length and no footer can exist.
        if (m_written != m_header.size() || !m_footer.isEmpty())
            return false;
    }

    // The part may be longer than the record says, because body bytes can reach it after the last
    // checkpoint. A shorter part has lost bytes the record claims.
    if (m_part.size() < covered || !m_part.seek(0))
        return false;
    m_sha.reset();
    // Checks the part's content and also brings m_sha to the point from which write() continues.
    if (!m_sha.addFrom(m_part, covered, m_cancel))
        return false;
    if (QString::fromLatin1(m_sha.hexResult()) != checkpoint.value(QStringLiteral("digest")).toString())
        return false;
    // Cuts off what came after the checkpoint: if 500 bytes are covered and the part has 700, the
    // last 200 are received again.
    if (!m_part.resize(covered) || !m_part.seek(covered))
        return false;
    // write() compares the footer only when its last byte arrives, so a footer stored complete has
    // to be compared here.
    return m_footer.size() < footerSize || m_footer == m_sha.result();
}

bool Writer::checkHeader(const QByteArray& block, QString& name, qint64& bodySize) const
{
    // The size test must come first, since lengthField() reads bytes 8 to 11.
    if (block.size() < 12 || block.size() > maxHeaderBlock || !block.startsWith(QByteArrayView(magic, 8))
        || qint64(block.size()) != 12 + qint64(lengthField(block)))
        return false;
    // The announced hash covers exactly this block, which ties the name and size inside to the
    // File.
    if (QString::fromLatin1(platform::RunningSha256::hash(block).toHex()) != m_file.sha256)
        return false;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(block.mid(12), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return false;
    const QJsonObject object = document.object();
    qint64 version = 0;
    if (!readWholeNumber(object.value(QStringLiteral("version")), 1, 1, version))
        return false;
    const QJsonValue nameValue = object.value(QStringLiteral("name"));
    // A Windows sender allows names longer than Linux does: those are saved cut, not refused.
    const QString fitted = nameValue.isString() ? fitEntryName(nameValue.toString()) : QString();
    if (!isSafeEntryName(fitted))
        return false;
    qint64 size = 0;
    // Header, body and footer must add up to the announced stream: 1144 - 112 - 32 leaves a body
    // of 1000. write() relies on this sum to find where each section ends.
    if (!readWholeNumber(object.value(QStringLiteral("size")), 0, maxStreamSize, size)
        || size != m_file.size - block.size() - footerSize)
        return false;
    // The outputs are set only after every check has passed.
    name = fitted;
    bodySize = size;
    return true;
}

bool Writer::acceptHeader()
{
    m_headerVerified = checkHeader(m_header, m_name, m_bodySize);
    return m_headerVerified;
}

bool Writer::headerLengthFits(qint64& needed) const
{
    const quint32 field = lengthField(m_header);
    // For a length field of 100 this gives 112, the size of the whole block.
    needed = 12 + qint64(field);
    // Header and footer must fit into the stream the File announced.
    return field <= maxLengthField && needed < m_file.size - 31;
}

// One chunk may span all three sections; each pass of the loop takes what belongs to the current
// one. With a 112-byte header, a first chunk of 200 bytes is split into 12, 100 and 88 bytes of
// body.
bool Writer::write(const QByteArray& chunk)
{
    if (!m_opened || !m_good || cancelled(m_cancel))
        return false;
    // This bound also lets the loop end: the footer cannot be full while bytes of the chunk are
    // left, so each pass takes at least one.
    if (chunk.size() > m_file.size - m_written)
        return false;

    qint64 at = 0;
    const qint64 length = chunk.size();
    while (at < length && !cancelled(m_cancel)) {
        const qint64 left = length - at;
        if (!m_headerVerified) {
            // The length field is judged as soon as its 12 bytes are buffered, before the rest is awaited.
            qint64 needed = 12;
            if (m_header.size() >= 12 && !headerLengthFits(needed))
                return fail(QStringLiteral("文件传输头部长度无效"), FailureKind::Final);
            const qint64 take = qMin(left, needed - qint64(m_header.size()));
            m_header.append(chunk.constData() + at, take);
            at += take;
            m_written += take;
            // This call also raises `needed` from 12 to the full block size. Without it the next
            // test would take the first 12 bytes for a complete header.
            if (m_header.size() == 12 && !headerLengthFits(needed))
                return fail(QStringLiteral("文件传输头部长度无效"), FailureKind::Final);
            if (m_header.size() == needed && !acceptHeader())
                return fail(QStringLiteral("文件传输头部校验失败"), FailureKind::Final);
        } else if (m_written < m_header.size() + m_bodySize) {
            const qint64 take = qMin(left, m_header.size() + m_bodySize - m_written);
            if (m_part.write(chunk.constData() + at, take) != take)
                return fail(QStringLiteral("接收磁盘空间不足或写入失败"));
            // Hashed only after the write succeeded, so that m_sha, m_written and the part stay in
            // step.
            m_sha.addData(QByteArrayView(chunk.constData() + at, take));
            at += take;
            m_written += take;
        } else {
            const qint64 take = qMin(left, footerSize - qint64(m_footer.size()));
            m_footer.append(chunk.constData() + at, take);
            at += take;
            m_written += take;
            // A mismatch is final, because the body already stored cannot match however often the
            // footer is sent.
            if (m_footer.size() == footerSize && m_footer != m_sha.result())
                return fail(QStringLiteral("文件完整性校验失败，请重新发送"), FailureKind::Final);
        }
    }
    if (cancelled(m_cancel)) {
        // The chunk may be only partly taken in. Clearing m_good prevents a checkpoint here, so a
        // later start resumes from the last saved one.
        m_good = false;
        return false;
    }
    m_writeBehind.written(m_part.handle(), m_part.pos(), false);
    return saveCheckpoint(false);
}

bool Writer::saveCheckpoint(bool force)
{
    if (!m_good || !m_opened)
        return false;
    // Either limit is enough to save. With 1000 ms and 1 MiB, a slow transfer saves by time and a
    // fast one by bytes; a limit of 0 saves after every write.
    if (!force && m_written - m_savedOffset < m_checkpointBytes && m_sinceCheckpoint.elapsed() < m_checkpointMs)
        return true;
    // The checkpoint may only claim bytes that are on the disk.
    if (!m_part.flush() || ::fdatasync(m_part.handle()) != 0)
        return fail(QStringLiteral("无法保存接收文件断点"));
    // A received file is not read again here (the digest runs along), so its written pages need not stay cached.
    m_writeBehind.onDisk(m_part.handle(), m_part.pos());
    if (!writeCheckpoint())
        return false;
    m_savedOffset = m_written;
    m_sinceCheckpoint.restart();
    return true;
}

// Also called by open() before the part exists, so it uses only values in memory. `offset` counts
// stream bytes, but `digest` covers just the body bytes among them, and the running hash must stay
// usable after hexResult().
bool Writer::writeCheckpoint()
{
    const QJsonObject object{{QStringLiteral("sha256"), m_file.sha256},
                             {QStringLiteral("size"), m_file.size},
                             {QStringLiteral("offset"), m_written},
                             {QStringLiteral("header"), QString::fromLatin1(m_header.toBase64())},
                             {QStringLiteral("footer"), QString::fromLatin1(m_footer.toBase64())},
                             {QStringLiteral("digest"), QString::fromLatin1(m_sha.hexResult())}};
    QJsonObject record = object;
    if (!m_savedName.isEmpty())
        record.insert(QStringLiteral("saved"), m_savedName);
    QString error;
    if (!platform::replaceFileAt(m_guard.directoryFd(), checkpointName(m_file.id).toUtf8(),
                                 QJsonDocument(record).toJson(QJsonDocument::Compact), &error))
        return fail(QStringLiteral("无法保存文件续传记录：") + error);
    return true;
}

Result Writer::finish()
{
    Result result;
    if (!m_savedName.isEmpty()) {
        // The record stays until task cleanup: a kill before the engine kept the result finds the file again.
        m_finished = true;
        result.ok = true;
        result.result = QDir(longPath(m_receiveFolder)).filePath(m_savedName);
        return result;
    }
    // Checks everything again, since finish() may be called at any time: too early, after a
    // failure or after a cancel.
    if (!m_good || cancelled(m_cancel) || !m_headerVerified || m_written != m_file.size
        || m_footer.size() != footerSize || m_footer != m_sha.result() || m_part.size() != m_bodySize) {
        result.message = m_error.isEmpty() ? QStringLiteral("文件尚未完整接收或校验失败") : m_error;
        result.kind = m_errorKind;
        return result;
    }
    // Puts the whole body on the disk before the part gets its final name.
    if (!saveCheckpoint(true)) {
        result.message = m_error;
        result.kind = m_errorKind;
        return result;
    }
    m_part.close();

    const QByteArray part = partName(m_file.id).toUtf8();
    const QString folder = longPath(m_receiveFolder);
    // Tries the plain name first and then numbered ones, until a rename succeeds without replacing
    // an existing file.
    for (int i = 0; i <= 9999 && !cancelled(m_cancel); ++i) {
        // Room for " (9999)" in bytes, so that a name cut to the limit can still be numbered.
        const QString candidate = i == 0 ? m_name : numberedName(fitEntryName(m_name, 8), i, 220);
        if (!isSafeEntryName(candidate) || !checkLinkFree(m_receiveFolder, candidate, false))
            continue;
        // Names the file before it moves, so that a stop right after the move still finds it complete.
        m_savedName = candidate;
        // If the name turns out to be taken, the record points to another file for a while. That
        // does no harm, as open() looks at `saved` only when the part is gone.
        if (!writeCheckpoint()) {
            m_savedName.clear();
            result.message = m_error;
            return result;
        }
        // Cleared until the move has succeeded, because a set m_savedName makes finish() report
        // success at once.
        m_savedName.clear();
        const platform::Placement placement =
            platform::renameNoReplaceAt(m_guard.directoryFd(), part, m_guard.parentFd(), candidate.toUtf8());
        if (placement == platform::Placement::TargetExists)
            continue;
        if (placement == platform::Placement::Failed)
            break;
        // The record names the saved file and stays until task cleanup, as above.
        m_savedName = candidate;
        // Keeps the destructor from saving a checkpoint for a part that has been moved away.
        m_finished = true;
        result.ok = true;
        result.result = QDir(folder).filePath(candidate);
        return result;
    }
    result.message = QStringLiteral("无法保存接收文件，请检查目录权限");
    return result;
}

// Removes the resume record of a task and leaves the part alone. True means that no checkpoint
// remains, including when there was none.
bool removeCheckpoint(const QString& receiveFolder, const QString& id)
{
    if (!isValidId(id) || receiveFolder.isEmpty())
        return false;
    const QString name = checkpointName(id);
    if (!checkLinkFree(receiveFolder, QStringLiteral(".zoravi-partial/") + name, false))
        return false;
    platform::DirectoryChain partial;
    if (!partial.hold(longPath(receiveFolder) + QStringLiteral("/.zoravi-partial")))
        return true;  // no partial folder, so no checkpoint
    const QByteArray bytes = name.toUtf8();
    // A kill while the record was being replaced leaves its temporary file beside it.
    platform::removeTemporariesAt(partial.fd(), bytes);
    // Asked only after the temporaries are removed, because they can be left over even when the
    // record itself does not exist.
    if (!platform::entryStatusAt(partial.fd(), bytes).exists)
        return true;
    return ::unlinkat(partial.fd(), bytes.constData(), 0) == 0;
}

}  // namespace zoravi::transfer::stream
