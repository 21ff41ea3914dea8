/*
 * Writes upload pieces to one file per job and keeps a SHA-256 state in memory beside it, so a
 * piece that follows on costs one write and one hash update. When the requested offset differs
 * from the length hashed so far, the state is rebuilt from the file.
 */
#include "service/store/cloud_uploads.h"

#include <QDir>
#include <QFile>

#include <algorithm>

namespace zoravi::service {

std::optional<qint64> parseUploadOffset(const QByteArray& value)
{
    // Eighteen digits fit into a qint64, whose maximum has nineteen, so the conversion below
    // cannot overflow.
    if (value.isEmpty() || value.size() > 18
        || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return value.toLongLong();
}

CloudUploads::CloudUploads(QString folder)
    : m_folder(std::move(folder))
{
}

QString CloudUploads::path(const QString& jobId) const
{
    return QDir(m_folder).filePath(jobId);
}

CloudUploads::Running* CloudUploads::runningAt(const QString& jobId, qint64 offset)
{
    const auto found = m_running.constFind(jobId);
    if (found != m_running.constEnd() && (*found)->length == offset)
        return found->get();
    auto running = std::make_shared<Running>();
    if (offset > 0) {
        QFile file(path(jobId));
        if (!file.open(QIODevice::ReadOnly))
            return nullptr;
        QByteArray piece(1 << 20, Qt::Uninitialized);
        while (running->length < offset) {
            const qint64 got = file.read(piece.data(), std::min<qint64>(piece.size(), offset - running->length));
            // The file ends before offset: nothing is cached and the caller fails.
            if (got <= 0)
                return nullptr;
            running->hash.addData(QByteArrayView(piece.constData(), got));
            running->length += got;
        }
    }
    m_running.insert(jobId, running);
    return running.get();
}

std::optional<qint64> CloudUploads::append(const QString& jobId, qint64 offset, const QByteArray& piece)
{
    QFile file(path(jobId));
    // Cuts off what lies past the confirmed length: with 700 bytes held and offset 500, the last
    // 200 go.
    if (!file.open(QIODevice::ReadWrite, QFileDevice::ReadOwner | QFileDevice::WriteOwner) || file.size() < offset || !file.resize(offset) || !file.seek(offset))
        return std::nullopt;
    Running* running = runningAt(jobId, offset);
    if (!running || file.write(piece) != piece.size() || !file.flush()) {
        // The file may now hold part of the piece, so the state is dropped and rebuilt on the next
        // call.
        m_running.remove(jobId);
        return std::nullopt;
    }
    running->hash.addData(piece);
    running->length += piece.size();
    return running->length;
}

QString CloudUploads::digest(const QString& jobId, qint64 length)
{
    Running* running = runningAt(jobId, length);
    return running ? QString::fromLatin1(running->hash.result().toHex()) : QString();
}

void CloudUploads::remove(const QString& jobId)
{
    m_running.remove(jobId);
    QFile::remove(path(jobId));
}

}  // namespace zoravi::service
