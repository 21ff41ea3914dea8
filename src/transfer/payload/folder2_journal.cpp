/*
 * Frames, appends and reads back journal records laid out as length, type byte, payload, length;
 * both lengths are big-endian 32-bit and count the type byte but not themselves. Both append
 * functions build the record through framedRecord and differ in how they learn where the file
 * ends. The backward read uses the trailing length to find a record's start and then runs the
 * forward read on it, so a record must pass the same checks in either direction.
 */
#include "transfer/payload/folder2_journal.h"

#include "transfer/payload/read_exactly.h"

#include "platform/write_all.h"

#include <QtEndian>

#include <cerrno>
#include <unistd.h>

namespace zoravi::transfer::folder2 {

namespace {

constexpr qint64 maxFramed = maxJournalPayload + 1;  // type byte included

QByteArray framedRecord(char type, const QByteArray& payload)
{
    // A 40-byte payload gives n = 41 and a record of 49 bytes: 4 + 1 + 40 + 4.
    const quint32 n = quint32(payload.size() + 1);
    QByteArray record(payload.size() + 9, Qt::Uninitialized);
    qToBigEndian<quint32>(n, record.data());
    record[4] = type;
    std::copy(payload.cbegin(), payload.cend(), record.begin() + 5);
    qToBigEndian<quint32>(n, record.data() + record.size() - 4);
    return record;
}

}  // namespace

bool appendJournalRecordAt(int journal, qint64& end, char type, const QByteArray& payload)
{
    if (payload.size() > maxJournalPayload || journal < 0)
        return false;
    const QByteArray record = framedRecord(type, payload);
    for (qint64 done = 0; done < record.size();) {
        const ssize_t written = ::pwrite(journal, record.constData() + done, size_t(record.size() - done), end + done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        done += written;
    }
    // Moved only once the whole record is written, so after a failure end still marks the last
    // complete record and the next append overwrites the torn bytes.
    end += record.size();
    return true;
}

bool appendJournalRecord(QFile& journal, char type, const QByteArray& payload, bool sync)
{
    if (payload.size() > maxJournalPayload || !journal.isOpen())
        return false;
    const QByteArray record = framedRecord(type, payload);
    // One write of the whole record; a torn one is cut when the journal is read back.
    const qint64 end = journal.size();
    if (!journal.seek(end) || !platform::writeAllFd(journal.handle(), record.constData(), record.size())
        || (sync && ::fdatasync(journal.handle()) != 0))
        return false;
    return journal.seek(end + record.size());
}

bool readJournalRecord(QFile& journal, qint64& pos, qint64 end, char& type, QByteArray& payload)
{
    // The smallest record has an empty payload and takes 9 bytes, so 8 or fewer left cannot hold
    // one. pos, type and payload change only when the whole frame is valid.
    if (pos < 0 || pos + 8 >= end || !journal.seek(pos))
        return false;
    char field[4];
    if (!readExactly(journal, field, 4))
        return false;
    const quint32 n = qFromBigEndian<quint32>(field);
    if (n < 1 || n > maxFramed || pos + qint64(n) + 8 > end)
        return false;
    QByteArray body(qsizetype(n), Qt::Uninitialized);
    char trailer[4];
    if (!readExactly(journal, body.data(), n) || !readExactly(journal, trailer, 4)
        || qFromBigEndian<quint32>(trailer) != n)
        return false;
    type = body.at(0);
    payload = body.mid(1);
    pos += qint64(n) + 8;
    return true;
}

bool readJournalRecordBefore(QFile& journal, qint64& end, char& type, QByteArray& payload)
{
    if (end <= 8 || !journal.seek(end - 4))
        return false;
    char field[4];
    if (!readExactly(journal, field, 4))
        return false;
    const quint32 n = qFromBigEndian<quint32>(field);
    if (n < 1 || n > maxFramed || end < qint64(n) + 8)
        return false;
    const qint64 start = end - qint64(n) - 8;
    qint64 pos = start;
    if (!readJournalRecord(journal, pos, end, type, payload) || pos != end)
        return false;
    end = start;
    return true;
}

}  // namespace zoravi::transfer::folder2
