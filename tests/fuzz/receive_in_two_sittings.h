// Receiving fuzzed payload bytes as a receive writer gets them: in pieces, and when asked in two sittings, with a
// resume between them whose checkpoint may claim no more than had arrived.
#pragma once

#include "transfer/payload/file.h"

#include <QByteArray>
#include <QString>

#include <cstdlib>
#include <memory>
#include <optional>

namespace zoravi::fuzz {

// Empty when the writer refuses the bytes (an answer, not a fault); aborts when a resume claims too much.
template <class Writer, class Feed>
std::optional<transfer::Result> receiveInTwoSittings(const transfer::File& file, const QString& receive,
                                                     const QByteArray& bytes, bool resume,
                                                     const transfer::CancelFlag& cancel, Feed feed)
{
    qint64 offset = 0;
    auto writer = std::make_unique<Writer>(file, receive, cancel);
    if (!writer->open(offset) || offset != 0)
        return std::nullopt;
    qsizetype sent = 0;
    if (resume) {
        sent = bytes.size() / 2;
        if (!feed(*writer, bytes.first(sent)))
            return std::nullopt;
        writer = std::make_unique<Writer>(file, receive, cancel);
        if (!writer->open(offset))
            return std::nullopt;
        if (offset < 0 || offset > sent)
            std::abort();
        sent = qsizetype(offset);
    }
    if (!feed(*writer, bytes.mid(sent)))
        return std::nullopt;
    const transfer::Result result = writer->finish();
    if (!result.ok)
        return std::nullopt;
    return result;
}

}  // namespace zoravi::fuzz
