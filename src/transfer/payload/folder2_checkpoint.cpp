// The folder2 writer's memory across interruptions: the checkpoint "state2.json", the roll-back of journal
// records written after it and the replay that rebuilds the writer from the journal and the tree.
#include "transfer/payload/folder2_journal.h"
#include "transfer/payload/folder2_writer.h"

#include "platform/directory_chain.h"
#include "platform/directory_reader.h"
#include "platform/link_free_tree.h"
#include "platform/thread_name.h"
#include "transfer/payload/safe_paths.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonValue>
#include <QtEndian>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <system_error>
#include <unistd.h>

namespace zoravi::transfer::folder2 {

namespace {

constexpr qint64 checkpointLimit = 524288;
constexpr qint64 pieceSize = 1024 * 1024;

const QString changedText = QStringLiteral("接收目录已改变，无法恢复，请取消后重新发送");

std::optional<QByteArray> decoded(const QJsonValue& value)
{
    const auto result = QByteArray::fromBase64Encoding(value.toString().toLatin1(),
                                                       QByteArray::AbortOnBase64DecodingErrors);
    if (!result)
        return std::nullopt;
    return *result;
}

QByteArray leafName(const QString& path)
{
    return platform::entryNameBytes(QFileInfo(path).fileName());
}

// The group commit: the checkpoint text may only claim what is on the disk, so it is written after one sync of
// the file system holding the partial folder, which makes every file finished since the last commit durable in a
// single journal commit (a sync per file cost a commit each). Everything the text claims was written before this
// starts. Gives the error text, empty on success.
QString commitGroup(int journal, int partial, const QByteArray& text)
{
    if (::syncfs(journal) != 0 || ::fdatasync(journal) != 0)
        return QStringLiteral("无法保存断点记录");
    QString error;
    if (!platform::replaceFileAt(partial, "state2.json", text, &error))
        return QStringLiteral("无法保存文件夹断点：") + error;
    return {};
}

}  // namespace

bool Writer::collectCommit(bool wait)
{
    if (!m_commit.valid())
        return true;
    if (!wait && m_commit.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        return true;
    const QString error = m_commit.get();
    return error.isEmpty() || fail(error);
}

bool Writer::saveCheckpoint(bool force)
{
    if (!m_good || !m_opened)
        return false;
    if (!collectCommit(force))
        return false;
    if (!force && m_offset - m_savedOffset < m_checkpointBytes && m_sinceCheckpoint.elapsed() < m_checkpointMs)
        return true;
    // At most one group is in flight: the next waits for it, so the writer never runs more than a group ahead of
    // the disk and the claims are written in order.
    if (!collectCommit(true) || !m_journal.flush())
        return fail(QStringLiteral("无法保存断点记录"));
    const QByteArray text = checkpointText();
    const int journal = m_journal.handle();
    const int partial = m_partialGuard.directoryFd();
    if (!force) {
        try {
            m_commit = std::async(std::launch::async, [journal, partial, text, hook = m_beforeSync] {
                platform::nameThisThread("folder2-commit");
                if (hook)
                    hook();
                return commitGroup(journal, partial, text);
            });
        } catch (const std::system_error&) {
            force = true;  // no thread to be had: commit here
        }
    }
    if (force) {
        const QString error = commitGroup(journal, partial, text);
        if (!error.isEmpty())
            return fail(error);
    }
    m_savedOffset = m_offset;
    m_sinceCheckpoint.restart();
    return true;
}

QByteArray Writer::checkpointText() const
{
    const QJsonObject checkpoint{
        {QStringLiteral("active"), m_inBody ? QString::fromLatin1(m_entry.record.toBase64()) : QString()},
        {QStringLiteral("entryStart"), m_entry.start},
        {QStringLiteral("footer"), QString::fromLatin1(m_footer.toBase64())},
        {QStringLiteral("journal"), m_journalLength},
        {QStringLiteral("offset"), m_offset},
        {QStringLiteral("prefix"), QString::fromLatin1(m_header.toBase64())},
        {QStringLiteral("record"), QString::fromLatin1(m_record.toBase64())},
        {QStringLiteral("seen"), m_created},
        {QStringLiteral("sha256"), m_file.sha256},
        {QStringLiteral("size"), m_file.size},
    };
    return QJsonDocument(checkpoint).toJson(QJsonDocument::Compact);
}

bool Writer::resume(qint64& offset)
{
    QFile file;
    const int fd = platform::openRegularAt(m_partialGuard.directoryFd(), "state2.json", O_RDONLY);
    if (!adoptHandle(file, fd, QIODevice::ReadOnly) || file.size() > checkpointLimit)
        return fail(QStringLiteral("断点记录无法读取"));
    const QByteArray text = file.read(checkpointLimit + 1);
    if (text.size() > checkpointLimit)
        return fail(QStringLiteral("断点记录无法读取"));
    const Folder2Checkpoint checkpoint = QJsonDocument::fromJson(text).object();

    if (checkpoint.value(QStringLiteral("sha256")).toString() != m_file.sha256
        || checkpoint.value(QStringLiteral("size")).toInteger(-1) != m_file.size)
        return fail(QStringLiteral("文件夹断点记录与本次传输不一致"));

    const QJsonValue saved = checkpoint.value(QStringLiteral("offset"));
    m_offset = saved.toInteger(-1);
    if (!saved.isDouble() || m_offset < 0 || m_offset > m_file.size
        || !rollBack(checkpoint.value(QStringLiteral("journal")).toInteger(-1)) || !restore(checkpoint))
        return fail(changedText);

    m_opened = true;
    m_savedOffset = m_offset;
    m_sinceCheckpoint.start();
    offset = m_offset;
    return saveCheckpoint(true);
}

bool Writer::rollBack(qint64 journalLength)
{
    // Records after the checkpoint were never synced: some may be lost or torn, so they cannot say what to undo.
    // The sweep after the replay removes every entry the remaining journal does not claim.
    if (journalLength < 0 || journalLength > m_journal.size())
        return false;
    return cutJournal(journalLength);
}

bool Writer::sweepUnclaimed(const QSet<QByteArray>& claimed)
{
    struct Level {
        QByteArray prefix;
        std::unique_ptr<platform::DirectoryReader> reader;
    };
    std::vector<Level> stack;
    stack.push_back({QByteArray(), std::make_unique<platform::DirectoryReader>(m_partialGuard.directoryFd(), "tree")});
    while (!stack.empty()) {
        if (cancelled(m_cancel) || !stack.back().reader->isOpen())
            return false;
        platform::DirectoryReader& reader = *stack.back().reader;
        platform::DirectoryReader::Entry item;
        if (!reader.next(item)) {
            if (reader.error() != 0)
                return false;
            stack.pop_back();
            continue;
        }
        const QByteArray name(item.name, qsizetype(item.length));
        const QByteArray path = stack.back().prefix + name;
        const platform::EntryType type = reader.resolvedType(item);
        if (claimed.contains(path)) {
            if (type == platform::EntryType::Directory)
                stack.push_back({path + '/', std::make_unique<platform::DirectoryReader>(reader.fd(), name.constData())});
            continue;
        }
        const bool removed = type == platform::EntryType::Directory
                                 ? platform::removeTreeWithoutLinks(reader.fd(), name)
                                 : ::unlinkat(reader.fd(), name.constData(), 0) == 0;
        if (!removed)
            return false;
    }
    return true;
}

bool Writer::restore(const Folder2Checkpoint& checkpoint)
{
    const auto header = decoded(checkpoint.value(QStringLiteral("prefix")));
    const auto record = decoded(checkpoint.value(QStringLiteral("record")));
    const auto footer = decoded(checkpoint.value(QStringLiteral("footer")));
    const auto active = decoded(checkpoint.value(QStringLiteral("active")));
    if (!header || !record || !footer || !active)
        return false;
    m_header = *header;
    m_record = *record;
    m_footer = *footer;
    if (m_header.size() > 4096 || m_record.size() > maxRecord || m_footer.size() >= digestSize
        || m_offset < m_header.size())
        return false;

    const qint64 declared = m_header.size() >= 12 ? 12 + qint64(qFromBigEndian<quint32>(m_header.constData() + 8)) : -1;
    if (m_header.size() == declared) {
        QString problem;
        if (!acceptHeader(problem))
            return false;
    } else if (m_offset != m_header.size() || (declared >= 12 && m_header.size() > declared)) {
        // Inside the header; a buffer already longer than its declared block can never complete.
        return false;
    }

    // Replay: every journalled item must still be in the tree as it was left.
    const qint64 size = m_journal.size();
    QSet<QByteArray> claimed;
    bool inEntry = false;
    Entry last;
    qint64 streamEnd = m_header.size();  // where the next entry starts
    char type = 0;
    QByteArray payload;
    qint64 pos = 0;
    while (pos < size && !cancelled(m_cancel)) {
        qint64 next = pos;
        if (!readJournalRecord(m_journal, next, size, type, payload))
            break;
        if (type == char(JournalRecord::EntryBegun)) {
            Entry entry;
            if (inEntry || !m_headerDone || !parseEntry(payload, entry))
                break;
            const QString saved = fitPath(entry.path);
            if (!m_guard.hold(m_tree, saved))
                break;
            const platform::EntryStatus item =
                platform::entryStatusAt(m_guard.directoryFd(), leafName(itemPath(entry)));
            if (!item.exists || item.symlink || item.directory != entry.isDir)
                break;
            m_payloadSha.addData(entry.record);
            ++m_created;
            claimed.insert(saved.toUtf8());
            noteSaved(entry, saved);
            entry.start = streamEnd;
            streamEnd += entry.length;
            inEntry = !entry.isDir;
            last = entry;
        } else if (type == char(JournalRecord::FileDone)) {
            if (!inEntry || payload.size() != digestSize + 8 || !m_guard.hold(m_tree, fitPath(last.path)))
                break;
            const PathAttributes item =
                attributesOf(platform::entryStatusAt(m_guard.directoryFd(), leafName(itemPath(last))));
            if (!item.exists || item.isReparsePoint || item.isDirectory || item.size != last.size
                || item.modified != qint64(qFromBigEndian<quint64>(payload.constData() + digestSize)))
                break;
            inEntry = false;
        } else {
            break;
        }
        pos = next;
    }
    // Everything the journal holds was there at the checkpoint (the roll-back cut the rest); anything else in the
    // tree was made after it.
    if (cancelled(m_cancel) || pos != size || !sweepUnclaimed(claimed))
        return false;
    const QJsonValue seen = checkpoint.value(QStringLiteral("seen"));
    if (!seen.isDouble() || m_created != seen.toInteger(-1) || m_created > m_count)
        return false;
    if (active->isEmpty() == inEntry)
        return false;

    if (inEntry) {
        Entry entry;
        if (*active != last.record || !parseEntry(*active, entry) || !m_record.isEmpty())
            return false;
        entry.start = checkpoint.value(QStringLiteral("entryStart")).toInteger(-1);
        const qint64 received = m_offset - entry.start - entry.record.size() - m_footer.size();
        // The entry must sit where the replayed stream puts it.
        if (entry.start < 0 || entry.start != last.start || received < 0 || received > entry.size
            || (received != entry.size && !m_footer.isEmpty()) || !m_guard.hold(m_tree, fitPath(entry.path)))
            return false;
        m_entry = entry;
        m_current.reset(platform::openRegularAt(m_guard.directoryFd(), leafName(itemPath(entry)), O_RDWR));
        const platform::EntryStatus status = platform::descriptorStatus(m_current.get());
        if (!m_current.valid() || !status.exists || status.size < received || ::ftruncate(m_current.get(), received) != 0)
            return false;
        m_fileSha.reset();
        QByteArray buffer(qsizetype(qMin(pieceSize, qMax<qint64>(received, 1))), Qt::Uninitialized);
        for (qint64 at = 0; at < received;) {
            if (cancelled(m_cancel))
                return false;
            const ssize_t count = ::pread(m_current.get(), buffer.data(), size_t(qMin(received - at, pieceSize)), at);
            if (count < 0 && errno == EINTR)
                continue;
            if (count <= 0)
                return false;
            m_fileSha.addData(QByteArrayView(buffer.constData(), count));
            at += count;
        }
        if (::lseek(m_current.get(), received, SEEK_SET) != received)
            return false;
        m_inBody = true;
    } else {
        if (!m_footer.isEmpty())
            return false;
        if (m_headerDone && m_offset != streamEnd + m_record.size())
            return false;
        m_entry.start = checkpoint.value(QStringLiteral("entryStart")).toInteger(0);
    }
    m_journalLength = m_journal.size();
    return m_journal.seek(m_journalLength);
}

}  // namespace zoravi::transfer::folder2
