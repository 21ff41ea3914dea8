/*
 * Passes the calls of one receive to the writer for the File's kind, or writes the ".part" itself
 * when the file is plain. The constructor settles the kind once, and at most one writer exists at
 * a time. resumeOffset has to succeed first; the chunks then follow in order from the offset it
 * gave, and finish ends the run. Failures are reported by whichever writer exists, with fixed
 * answers for a plain file.
 */
#include "transfer/payload/receive_target.h"

#include "platform/directory_chain.h"
#include "transfer/payload/folder2_writer.h"
#include "transfer/payload/folder_writer.h"
#include "transfer/payload/plain_payload.h"
#include "transfer/payload/safe_paths.h"
#include "transfer/payload/stream_writer.h"

#include <fcntl.h>

namespace zoravi::transfer {

namespace {

// Plain parts resume at multiples of this size.
constexpr qint64 resumeUnit = 1024 * 1024;

}  // namespace

ReceiveTarget::ReceiveTarget(const File& file, const QString& receiveFolder, const CancelFlag& cancel)
    // Receipts recorded before the folder was stored resolved may still name it through a link.
    : m_file(file), m_receiveFolder(receiveFolder.isEmpty() ? receiveFolder : resolvedFolder(receiveFolder)),
      m_cancel(cancel)
{
    if (file.name.endsWith(fileStreamSuffix))
        m_kind = Kind::Stream;
    else if (file.name.endsWith(folder2SourceSuffix))
        m_kind = Kind::Folder2;
    else if (file.name.endsWith(folderSourceSuffix))
        m_kind = Kind::Folder;
    createWriter();
}

// The part is closed before the guard lets go of the directories that hold it.
ReceiveTarget::~ReceiveTarget()
{
    m_streamWriter.reset();
    m_folderWriter.reset();
    m_folder2Writer.reset();
    m_part.close();
    m_guard.release();
}

// Tries at most twice, and the second time only after a FreshStart failure. On other failures the
// writer is kept, so error() can still be asked. A plain file reports Retryable and is therefore
// never tried again here.
bool ReceiveTarget::resumeOffset(qint64& offset)
{
    if (openWriter(offset))
        return true;
    if (errorKind() != FailureKind::FreshStart)
        return false;
    // The writer dropped what it could not trust; a new one starts from nothing.
    m_startedAfresh = true;
    // The old writer must be gone before createWriter runs: a plain assignment would construct the
    // new one first and destroy the old one afterwards, leaving both alive over the same partial
    // data.
    m_streamWriter.reset();
    m_folderWriter.reset();
    m_folder2Writer.reset();
    createWriter();
    return openWriter(offset);
}

void ReceiveTarget::createWriter()
{
    switch (m_kind) {
    case Kind::Stream:
        m_streamWriter = std::make_unique<stream::Writer>(m_file, m_receiveFolder, m_cancel);
        break;
    case Kind::Folder2:
        m_folder2Writer = std::make_unique<folder2::Writer>(m_file, m_receiveFolder, m_cancel);
        break;
    case Kind::Folder:
        m_folderWriter = std::make_unique<FolderWriter>(m_file, m_receiveFolder, m_cancel);
        break;
    case Kind::Plain:
        break;
    }
}

bool ReceiveTarget::openWriter(qint64& offset)
{
    switch (m_kind) {
    case Kind::Stream:
        return m_streamWriter->open(offset);
    case Kind::Plain:
        return openPartial(offset);
    case Kind::Folder:
        return m_folderWriter->open(offset);
    case Kind::Folder2:
        return m_folder2Writer->open(offset);
    }
    return false;
}

bool ReceiveTarget::openPartial(qint64& offset)
{
    if (!isValidId(m_file.id) || m_file.size < 0 || m_file.secret.size() != 32)
        return false;
    // A name that no Linux folder can hold is refused now, not after the whole download.
    if (platform::entryNameBytes(fitEntryName(safeName(m_file.name))).isEmpty())
        return false;
    const QString partName = m_file.id + QStringLiteral(".part");
    const QString rel = QStringLiteral(".zoravi-partial/") + partName;
    // The check comes first because it also creates the partial folder, and hold needs every
    // directory to exist.
    if (!checkLinkFree(m_receiveFolder, rel, true) || !m_guard.hold(m_receiveFolder, rel))
        return false;
    // resumeOffset may be called again on the same object, and a QFile must be closed before it
    // gets a new name.
    m_part.close();
    m_part.setFileName(partialPath(m_receiveFolder, m_file.id));
    const int fd = platform::openRegularAt(m_guard.directoryFd(), partName.toUtf8(), O_RDWR | O_CREAT);
    if (!adoptHandle(m_part, fd, QIODevice::ReadWrite | QIODevice::Unbuffered))
        return false;
    // An incomplete part is cut back to a whole unit: of 3,500,000 bytes, 3,145,728 are kept and
    // 354,272 are fetched again. A complete part is not rounded, so nothing is left to fetch, and
    // a part longer than the file is cut to the file's size.
    qint64 resume = qMin(m_part.size(), m_file.size);
    if (resume != m_file.size)
        resume -= resume % resumeUnit;
    // The tail is removed and the position set to the new end, so the next chunk continues exactly
    // at the offset returned.
    if (!m_part.resize(resume) || !m_part.seek(resume))
        return false;
    m_writeBehind.restart(resume);
    offset = resume;
    return true;
}

bool ReceiveTarget::write(const QByteArray& chunk)
{
    switch (m_kind) {
    case Kind::Stream:
        return m_streamWriter->write(chunk);
    case Kind::Plain:
        if (!m_part.isOpen() || m_part.write(chunk) != chunk.size() || !m_part.flush())
            return false;
        // The pages stay cached for the digest check at the end; only their write-back is spread.
        m_writeBehind.written(m_part.handle(), m_part.pos(), true);
        return true;
    case Kind::Folder:
        // The state is saved only after the chunk was written, so a failed write leaves the resume
        // record as it was.
        return m_folderWriter->write(chunk) && m_folderWriter->saveState();
    case Kind::Folder2:
        return m_folder2Writer->write(chunk);
    }
    return false;
}

Result ReceiveTarget::finish()
{
    switch (m_kind) {
    case Kind::Stream:
        return m_streamWriter->finish();
    case Kind::Plain:
        // finishFile holds the folder and opens the part by itself, then hashes it from the first
        // byte, including what earlier runs wrote.
        m_part.close();
        m_guard.release();
        return finishFile(m_file, m_receiveFolder, m_cancel);
    case Kind::Folder:
        return m_folderWriter->finish();
    case Kind::Folder2:
        return m_folder2Writer->finish();
    }
    Result result;
    result.message = QStringLiteral("文件尚未完整接收或校验失败");
    return result;
}

FailureKind ReceiveTarget::errorKind() const
{
    if (m_streamWriter)
        return m_streamWriter->errorKind();
    if (m_folderWriter)
        return m_folderWriter->errorKind();
    return m_folder2Writer ? m_folder2Writer->errorKind() : FailureKind::Retryable;
}

QString ReceiveTarget::error() const
{
    if (m_streamWriter)
        return m_streamWriter->error();
    if (m_folderWriter)
        return m_folderWriter->error();
    return m_folder2Writer ? m_folder2Writer->error() : QString();
}

}  // namespace zoravi::transfer
