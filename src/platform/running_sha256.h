// The program's one SHA-256: OpenSSL's, so that hashing keeps pace with the disk (Qt's own is several times
// slower). Bytes arrive piece by piece and the value so far can be read without ending it: readers and writers of
// payload streams need that; whole files are hashed through hashFile.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <atomic>
#include <memory>
#include <optional>

class QIODevice;

struct evp_md_ctx_st;

namespace zoravi::platform {

// Set from another thread to stop a long hash early.
using HashCancel = std::shared_ptr<std::atomic<bool>>;

class RunningSha256 {
public:
    RunningSha256();
    ~RunningSha256();
    RunningSha256(const RunningSha256&) = delete;
    RunningSha256& operator=(const RunningSha256&) = delete;

    void reset();
    void addData(QByteArrayView bytes);
    // Hashes the next `count` bytes of `device`; false on a short or failed read, or once `cancel` is set.
    bool addFrom(QIODevice& device, qint64 count, const HashCancel& cancel);
    // Reads exactly `size` bytes of `device` into `data` and hashes them; false on a short or failed read.
    bool readAndAdd(QIODevice& device, char* data, qint64 size);
    // The 32-byte digest of everything added so far; more data may follow.
    QByteArray result() const;
    QByteArray hexResult() const { return result().toHex(); }

    static QByteArray hash(QByteArrayView bytes);
    // The 32-byte digest of the whole file; nullopt when it cannot be opened or read, or once cancel is set.
    static std::optional<QByteArray> hashFile(const QString& path, const HashCancel& cancel = {});
    // The same for a file already open for reading, from its current offset to its end.
    static std::optional<QByteArray> hashDescriptor(int fd, const HashCancel& cancel = {});

private:
    evp_md_ctx_st* m_context;
};

}  // namespace zoravi::platform
