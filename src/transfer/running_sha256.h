// A SHA-256 over bytes that arrive piece by piece (OpenSSL, so that hashing keeps pace with the disk), whose
// value so far can be read without ending it: readers and writers of payload streams both need that.
#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include "transfer/payload/file.h"

class QIODevice;

struct evp_md_ctx_st;

namespace zoravi::transfer {

class RunningSha256 {
public:
    RunningSha256();
    ~RunningSha256();
    RunningSha256(const RunningSha256&) = delete;
    RunningSha256& operator=(const RunningSha256&) = delete;

    void reset();
    void addData(QByteArrayView bytes);
    // Hashes the next `count` bytes of `device`; false on a short or failed read, or once `cancel` is set.
    bool addFrom(QIODevice& device, qint64 count, const CancelFlag& cancel);
    // Reads exactly `size` bytes of `device` into `data` and hashes them; false on a short or failed read.
    bool readAndAdd(QIODevice& device, char* data, qint64 size);
    // The 32-byte digest of everything added so far; more data may follow.
    QByteArray result() const;
    QByteArray hexResult() const { return result().toHex(); }

    static QByteArray hash(QByteArrayView bytes);

private:
    evp_md_ctx_st* m_context;
};

}  // namespace zoravi::transfer
