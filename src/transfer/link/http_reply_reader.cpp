#include "transfer/link/http_reply_reader.h"

#include <QList>

#include <algorithm>
#include <limits>
#include <optional>

namespace zoravi::transfer {
namespace {

constexpr qsizetype MaxChunkLineBytes = 1024;

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

bool isTokenChar(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')
        || QByteArrayView("!#$%&'*+-.^_`|~").contains(c);
}

QByteArrayView trimmed(QByteArrayView text)
{
    while (!text.isEmpty() && isBlank(text.front()))
        text = text.sliced(1);
    while (!text.isEmpty() && isBlank(text.back()))
        text.chop(1);
    return text;
}

std::optional<qint64> decimal(QByteArrayView text)
{
    if (text.isEmpty() || text.size() > 18)
        return std::nullopt;
    qint64 value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

HttpReplyReader::HttpReplyReader(qsizetype maxBodyBytes, qsizetype maxHeadBytes)
    : m_maxBodyBytes(maxBodyBytes)
    , m_maxHeadBytes(maxHeadBytes)
{
}

HttpReplyReader::HttpReplyReader(qsizetype maxBodyBytes, Sink sink, qsizetype maxHeadBytes)
    : m_maxBodyBytes(maxBodyBytes)
    , m_maxHeadBytes(maxHeadBytes)
    , m_sink(std::move(sink))
{
}

HttpReplyReader::Step HttpReplyReader::fail()
{
    m_state = State::Failed;
    return Step::Failed;
}

HttpReplyReader::Step HttpReplyReader::step() const
{
    return m_state == State::Done ? Step::Done : m_state == State::Failed ? Step::Failed : Step::More;
}

bool HttpReplyReader::count(qsizetype bytes)
{
    if (bytes > m_maxBodyBytes - m_bodyBytes)
        return false;
    m_bodyBytes += bytes;
    return true;
}

bool HttpReplyReader::append(QByteArrayView bytes)
{
    if (!count(bytes.size()))
        return false;
    if (m_sink)
        return bytes.isEmpty() || m_sink(bytes);
    m_body.append(bytes);
    return true;
}

// Body bytes taken: the end of a Content-Length body or of a chunk's data moves the framing on.
void HttpReplyReader::advance(qsizetype bytes)
{
    if (m_state == State::ToEnd)
        return;
    m_remaining -= bytes;
    if (m_remaining == 0)
        m_state = m_state == State::Body ? State::Done : State::ChunkDataEnd;
}

qint64 HttpReplyReader::bodyBytesWanted() const
{
    if (m_state == State::Body || m_state == State::ChunkData)
        return m_remaining;
    if (m_state == State::ToEnd) {
        const qint64 left = m_maxBodyBytes - m_bodyBytes;
        return left < std::numeric_limits<qint64>::max() ? left + 1 : left;
    }
    return 0;
}

HttpReplyReader::Step HttpReplyReader::tookBody(qsizetype bytes)
{
    if (bytes < 0 || bytes > bodyBytesWanted() || !count(bytes))
        return fail();
    advance(bytes);
    return step();
}

bool HttpReplyReader::readHead(QByteArrayView head)
{
    QList<QByteArrayView> lines;
    for (qsizetype start = 0;;) {
        const qsizetype end = head.indexOf(QByteArrayView("\r\n"), start);
        lines.append(head.sliced(start, (end < 0 ? head.size() : end) - start));
        if (end < 0)
            break;
        start = end + 2;
    }
    // "HTTP/1.x NNN" and an optional reason after a blank.
    const QByteArrayView statusLine = lines.first();
    if (statusLine.size() < 12 || !(statusLine.startsWith("HTTP/1.1 ") || statusLine.startsWith("HTTP/1.0 "))
        || (statusLine.size() > 12 && statusLine[12] != ' '))
        return false;
    const std::optional<qint64> code = decimal(statusLine.sliced(9, 3));
    if (!code || *code < 100 || *code > 599)
        return false;

    std::optional<qint64> contentLength;
    int chunkedCodings = 0;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArrayView line = lines.at(i);
        // A folded line, or a line end that another reader would split at, frames the reply differently elsewhere.
        if (line.isEmpty() || line.contains('\r') || line.contains('\n') || line.contains('\0'))
            return false;
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0 || !std::all_of(line.begin(), line.begin() + colon, isTokenChar))
            return false;
        const QByteArray name = line.first(colon).toByteArray().toLower();
        const QByteArrayView value = trimmed(line.sliced(colon + 1));
        if (name == "content-length") {
            const std::optional<qint64> length = decimal(value);
            if (!length || (contentLength && *contentLength != *length))
                return false;
            contentLength = length;
        } else if (name == "transfer-encoding") {
            if (value.compare("chunked", Qt::CaseInsensitive) != 0)
                return false;
            ++chunkedCodings;
        }
    }
    if (chunkedCodings > 1 || (chunkedCodings == 1 && contentLength))
        return false;

    if (*code < 200) {
        // Interim: the final reply follows. A switch of protocols was never asked for.
        if (*code == 101)
            return false;
        return true;
    }
    m_status = int(*code);
    if (m_status == 204 || m_status == 304) {
        m_state = State::Done;
    } else if (chunkedCodings == 1) {
        m_state = State::ChunkSize;
    } else if (contentLength) {
        if (*contentLength > m_maxBodyBytes)
            return false;
        m_remaining = *contentLength;
        m_state = m_remaining == 0 ? State::Done : State::Body;
    } else {
        m_state = State::ToEnd;
    }
    return true;
}

bool HttpReplyReader::chunkSizeLine(QByteArrayView line)
{
    qsizetype digits = 0;
    qint64 size = 0;
    for (; digits < line.size() && hexDigit(line[digits]) >= 0; ++digits) {
        if (digits == 15)
            return false;
        size = size * 16 + hexDigit(line[digits]);
    }
    const QByteArrayView rest = trimmed(line.sliced(digits));
    if (digits == 0 || (!rest.isEmpty() && rest.front() != ';'))
        return false;
    if (size > m_maxBodyBytes - m_bodyBytes)
        return false;
    m_remaining = size;
    m_state = size == 0 ? State::Trailer : State::ChunkData;
    return true;
}

HttpReplyReader::Step HttpReplyReader::feed(QByteArrayView bytes)
{
    qsizetype at = 0;
    // The rest of a line (head, chunk size, trailer) from bytes into m_line; the line without its CRLF once whole.
    const auto takeLine = [&](QByteArrayView terminator, qsizetype limit) -> std::optional<QByteArray> {
        const qsizetype before = m_line.size();
        const qsizetype take = std::min(bytes.size() - at, limit + terminator.size() - before);
        m_line.append(bytes.sliced(at, take));
        const qsizetype found = m_line.indexOf(terminator, std::max<qsizetype>(0, before - terminator.size() + 1));
        if (found < 0) {
            at += take;
            if (m_line.size() >= limit + terminator.size())
                m_state = State::Failed;
            return std::nullopt;
        }
        at += found + terminator.size() - before;
        QByteArray line = m_line.left(found);
        m_line.clear();
        return line;
    };

    while (at < bytes.size()) {
        switch (m_state) {
        case State::Done:
        case State::Failed:
            return step();
        case State::Head: {
            const std::optional<QByteArray> head = takeLine("\r\n\r\n", m_maxHeadBytes);
            if (head && !readHead(*head))
                return fail();
            break;
        }
        case State::Body:
        case State::ChunkData: {
            const qsizetype take = qsizetype(std::min<qint64>(m_remaining, bytes.size() - at));
            if (!append(bytes.sliced(at, take)))
                return fail();
            at += take;
            advance(take);
            break;
        }
        case State::ToEnd:
            if (!append(bytes.sliced(at)))
                return fail();
            at = bytes.size();
            break;
        case State::ChunkSize: {
            const std::optional<QByteArray> line = takeLine("\r\n", MaxChunkLineBytes);
            if (line && !chunkSizeLine(*line))
                return fail();
            break;
        }
        case State::ChunkDataEnd: {
            const std::optional<QByteArray> line = takeLine("\r\n", 0);
            if (line)
                m_state = State::ChunkSize;
            break;
        }
        case State::Trailer: {
            const std::optional<QByteArray> line = takeLine("\r\n", m_maxHeadBytes - m_trailerBytes);
            if (line) {
                if (line->isEmpty())
                    m_state = State::Done;
                m_trailerBytes += line->size() + 2;
            }
            break;
        }
        }
    }
    return step();
}

HttpReplyReader::Step HttpReplyReader::end()
{
    if (m_state == State::ToEnd)
        m_state = State::Done;
    else if (m_state != State::Done)
        m_state = State::Failed;
    return step();
}

}  // namespace zoravi::transfer
