/*
 * Yields a prepared file as one continuous run of header, body and footer, hashing the body while
 * it is read because the footer is that hash. m_position counts stream bytes, and m_source must
 * stand right behind the last body byte that m_sha has taken in. seek() restores this by reading
 * the body again from its start, and readData() carries on from there.
 */
#include "transfer/payload/stream_reader.h"

#include "transfer/payload/stream_payload.h"

#include <QFileInfo>

namespace zoravi::transfer::stream {

Reader::Reader(const File& file, const CancelFlag& cancel) : m_file(file), m_cancel(cancel)
{
    if (!m_file.streamUnchanged())
        return;
    const QString path = longPath(m_file.path);
    const PathAttributes attributes = pathAttributes(path);
    m_bodySize = attributes.size;
    const QFileInfo info(path);
    m_header = buildHeader(safeName(info.fileName()), attributes.size, attributes.modified);
    if (!m_guard.hold(info.absolutePath(), info.fileName(), NameRules::Local)
        || !m_guard.openRead(m_source, path, attributes))
        return;
    // The baseline that sourceUnchanged() compares the same descriptor with before the footer is
    // handed out.
    m_opened = platform::descriptorStatus(m_source.handle());
    QIODevice::open(QIODevice::ReadOnly | QIODevice::Unbuffered);
}

Reader::~Reader()
{
    // The source is closed before the guard gives up its folders.
    close();
    m_source.close();
    m_guard.release();
}

qint64 Reader::size() const
{
    return m_file.size;
}

bool Reader::sourceUnchanged() const
{
    // The path check sees renames and new times; the descriptor's own status sees a rewrite in place as well.
    return m_file.streamUnchanged()
           && platform::sameVersion(platform::descriptorStatus(m_source.handle()), m_opened);
}

bool Reader::seek(qint64 pos)
{
    if (!isOpen() || pos < 0 || pos > m_file.size)
        return false;
    if (!m_source.seek(0))
        return false;
    m_sha.reset();
    m_footer.clear();
    // With a 112-byte header, a seek to 612 hashes 500 body bytes, and a seek into the footer
    // hashes the whole body.
    if (!m_sha.addFrom(m_source, qMin(m_bodySize, pos - m_header.size()), m_cancel))
        return false;
    m_position = pos;
    return QIODevice::seek(pos);
}

qint64 Reader::readData(char* data, qint64 maxSize)
{
    const qint64 headerSize = m_header.size();
    const qint64 total = m_file.size;
    qint64 produced = 0;
    while (produced < maxSize) {
        if (m_position >= total)
            break;
        if (cancelled(m_cancel))
            return -1;
        const qint64 wanted = maxSize - produced;
        qint64 copied = 0;
        if (m_position < headerSize) {
            copied = qMin(wanted, headerSize - m_position);
            memcpy(data + produced, m_header.constData() + m_position, size_t(copied));
        } else if (m_position < headerSize + m_bodySize) {
            const qint64 n = qMin(wanted, headerSize + m_bodySize - m_position);
            if (!m_sha.readAndAdd(m_source, data + produced, n))
                return -1;
            copied = n;
        } else {
            if (m_footer.isEmpty()) {
                // The footer vouches for the body just read, so it is withheld when the source has
                // changed meanwhile, and the receiver cannot complete the stream.
                if (!sourceUnchanged())
                    return -1;
                m_footer = m_sha.result();
                if (m_footer.size() != footerSize)
                    return -1;
            }
            const qint64 offset = m_position - headerSize - m_bodySize;
            copied = qMin(wanted, footerSize - offset);
            memcpy(data + produced, m_footer.constData() + offset, size_t(copied));
        }
        m_position += copied;
        produced += copied;
    }
    // A cancel turns even a filled buffer into an error.
    return cancelled(m_cancel) ? -1 : produced;
}

qint64 Reader::writeData(const char*, qint64)
{
    return -1;
}

}  // namespace zoravi::transfer::stream
