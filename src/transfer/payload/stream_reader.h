// The sending side of a single-file stream: a device that yields header, body and footer from any offset, with
// the source held open and its folders held for the whole read.
#pragma once

#include "platform/running_sha256.h"
#include "transfer/payload/file.h"
#include "transfer/payload/path_guard.h"

#include <QFile>
#include <QIODevice>

namespace zoravi::transfer::stream {

class Reader : public QIODevice {
public:
    // Opens read-only and unbuffered when the source is still the prepared one; stays closed otherwise.
    Reader(const File& file, const CancelFlag& cancel);
    ~Reader() override;

    qint64 size() const override;
    bool seek(qint64 pos) override;

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char* data, qint64 maxSize) override;

private:
    bool sourceUnchanged() const;

    File m_file;
    CancelFlag m_cancel;
    QByteArray m_header;
    QByteArray m_footer;
    QFile m_source;
    PathGuard m_guard;
    platform::EntryStatus m_opened;
    platform::RunningSha256 m_sha;
    qint64 m_position = 0;
    qint64 m_bodySize = 0;
};

}  // namespace zoravi::transfer::stream
