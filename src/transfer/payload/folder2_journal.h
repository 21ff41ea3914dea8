// The receive journal of a folder2 payload ("journal2"): one record per created entry and per verified file,
// each framed by its length before and after, so that it reads forwards for the replay and backwards for the
// roll-back. The receive writer appends without syncing and syncs the journal at each group commit.
#pragma once

#include <QByteArray>
#include <QFile>

namespace zoravi::transfer::folder2 {

enum class JournalRecord : char {
    EntryBegun = 0x42,  // "B": payload is the entry record as received
    FileDone = 0x44,    // "D": the file's SHA-256, then its modification time (big-endian 64-bit)
};

inline constexpr qint64 maxJournalPayload = 131136;

// Writes one whole record at the end of the journal, synced before returning when `sync` is set.
bool appendJournalRecord(QFile& journal, char type, const QByteArray& payload, bool sync = true);
// Writes one whole record at `end`, the journal's length as its only writer knows it, and moves end past it: one
// write, no query of the file's size. Unsynced.
bool appendJournalRecordAt(int journal, qint64& end, char type, const QByteArray& payload);
// Reads the record at pos (advanced past it) that must end no later than end.
bool readJournalRecord(QFile& journal, qint64& pos, qint64 end, char& type, QByteArray& payload);
// Reads the record ending at end; end moves back to its start.
bool readJournalRecordBefore(QFile& journal, qint64& end, char& type, QByteArray& payload);

}  // namespace zoravi::transfer::folder2
