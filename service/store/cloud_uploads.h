// The bytes of resumable uploads on disk, one file per job, with a running SHA-256 so that the digest of a
// finished upload is known without reading it again.
#pragma once

#include <QCryptographicHash>
#include <QHash>
#include <QString>

#include <memory>
#include <optional>

namespace zoravi::service {

// An "Upload-Offset" header: a non-negative decimal without sign, blanks or leading "0x"; nullopt otherwise.
std::optional<qint64> parseUploadOffset(const QByteArray& value);

class CloudUploads {
public:
    explicit CloudUploads(QString folder);

    QString path(const QString& jobId) const;
    // Appends piece to the upload that holds exactly offset confirmed bytes (bytes past them, left by an
    // interrupted write, are dropped first). Returns the new length; nullopt when the disk refuses.
    std::optional<qint64> append(const QString& jobId, qint64 offset, const QByteArray& piece);
    // SHA-256 (hex) of the first length bytes held.
    QString digest(const QString& jobId, qint64 length);
    void remove(const QString& jobId);

private:
    struct Running {
        QCryptographicHash hash { QCryptographicHash::Sha256 };
        qint64 length = 0;
    };
    // The running digest of the job at offset, rebuilt from the file when the service restarted meanwhile.
    Running* runningAt(const QString& jobId, qint64 offset);

    QString m_folder;
    QHash<QString, std::shared_ptr<Running>> m_running;
};

}  // namespace zoravi::service
