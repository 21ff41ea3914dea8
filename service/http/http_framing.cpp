/*
 * Splits the byte stream of a connection into HTTP messages, keeping at most an unfinished head or
 * chunk line between calls and merely counting body bytes down. Requests and answers are followed
 * by two separate state machines that share the head search, the header splitting and the chunked
 * decoder. Each starts in its head state, gathers bytes until a blank line, lets startBody() pick
 * the body state from the headers, and returns to the head state once the body is used up. Bytes
 * must be fed in stream order, but may be cut anywhere, and one call may hold several messages.
 */
#include "service/http/http_framing.h"

#include <QList>

namespace zoravi::service {
namespace {

// The end of a head (the offset just past its blank line) in bytes, searching from `from`; -1 while none.
qsizetype headEnd(QByteArrayView bytes, qsizetype from)
{
    // A line may end in a bare LF as well as CRLF, so a blank line is LF LF or LF CR LF. For
    // "A\r\n\r\n" the LF at 2 is followed by CR LF, and the result is 5. The size checks keep a
    // terminator that is still incomplete from being read past the end; the caller searches again
    // when more bytes are there.
    for (qsizetype i = bytes.indexOf('\n', from); i >= 0; i = bytes.indexOf('\n', i + 1)) {
        if (i + 1 < bytes.size() && bytes[i + 1] == '\n')
            return i + 2;
        if (i + 2 < bytes.size() && bytes[i + 1] == '\r' && bytes[i + 2] == '\n')
            return i + 3;
    }
    return -1;
}

// The head's lines without their line ends (the blank line left out).
QList<QByteArrayView> headLines(QByteArrayView head)
{
    // The views point into head, so its storage must stay unchanged while the lines are in use.
    // Empty lines are dropped wherever they stand, which lets callers take front() of a line
    // without a check.
    QList<QByteArrayView> lines;
    qsizetype start = 0;
    while (start < head.size()) {
        qsizetype end = head.indexOf('\n', start);
        if (end < 0)
            end = head.size();
        QByteArrayView line = head.sliced(start, end - start);
        if (line.endsWith('\r'))
            line.chop(1);
        if (!line.isEmpty())
            lines.append(line);
        start = end + 1;
    }
    return lines;
}

bool isTokenChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
        || QByteArrayView("!#$%&'*+-.^_`|~").contains(c);
}

// A header line's name (lower case) and value (without surrounding blanks); false for a line without a name.
bool splitHeader(QByteArrayView line, QByteArray* name, QByteArray* value)
{
    const qsizetype colon = line.indexOf(':');
    if (colon <= 0)
        return false;
    const QByteArrayView rawName = line.first(colon);
    // A blank before the colon, as in "Content-Length : 5", fails here too, since a space is no
    // token character. The outputs are written after this loop, so a rejected line leaves them as
    // they were.
    for (char c : rawName) {
        if (!isTokenChar(c))
            return false;
    }
    *name = rawName.toByteArray().toLower();
    *value = line.sliced(colon + 1).trimmed().toByteArray();
    return true;
}

// Digits only, at most 18 of them: a length nobody can overflow.
bool parseLength(const QByteArray& text, qint64* length)
{
    // The largest 18-digit value, 10^18 - 1, is below the qint64 limit of about 9.2 * 10^18, so
    // the loop needs no overflow check. On failure *length keeps its old value, which the answer
    // side uses to retain its -1 for "no length".
    if (text.isEmpty() || text.size() > 18)
        return false;
    qint64 value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    *length = value;
    return true;
}

// Matches whole items of a comma-separated list without regard to case: "keep-alive, Close" has
// the token "close", "closed" does not.
bool hasToken(const QByteArray& list, QByteArrayView token)
{
    for (const QByteArray& item : list.split(',')) {
        if (item.trimmed().compare(token, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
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

QByteArray RequestHead::value(QByteArrayView name) const
{
    // The comparison is exact, so a name passed with capitals finds nothing; readRequestHead()
    // stores names in lower case.
    for (const auto& [headerName, headerValue] : headers) {
        if (headerName == name)
            return headerValue;
    }
    return {};
}

// Copies everything it returns out of head, so the result outlives the buffer the head was read
// from.
std::optional<RequestHead> readRequestHead(QByteArrayView head)
{
    const QList<QByteArrayView> lines = headLines(head);
    if (lines.isEmpty())
        return std::nullopt;
    const QByteArrayView requestLine = lines.first();
    const qsizetype firstSpace = requestLine.indexOf(' ');
    const qsizetype lastSpace = requestLine.lastIndexOf(' ');
    // The method ends at the first space and the version starts after the last, so any spaces
    // between stay in the target. "GET HTTP/1.1" has one space and "GET  HTTP/1.1" has an empty
    // target; both are turned down.
    if (firstSpace <= 0 || lastSpace <= firstSpace + 1)
        return std::nullopt;
    RequestHead request;
    request.version = requestLine.sliced(lastSpace + 1).toByteArray();
    if (request.version != "HTTP/1.1" && request.version != "HTTP/1.0")
        return std::nullopt;
    request.method = requestLine.first(firstSpace).toByteArray();
    request.target = requestLine.sliced(firstSpace + 1, lastSpace - firstSpace - 1).toByteArray();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        // A folded line continues the previous header: a length hidden there would be read differently.
        if (lines[i].front() == ' ' || lines[i].front() == '\t')
            return std::nullopt;
        QByteArray name;
        QByteArray value;
        if (!splitHeader(lines[i], &name, &value))
            return std::nullopt;
        request.headers.append({ std::move(name), std::move(value) });
    }
    return request;
}

qsizetype requestHeadLength(QByteArrayView bytes)
{
    return headEnd(bytes, 0);
}

ChunkedBody::ChunkedBody(qint64 maxBytes, qint64 maxLineBytes)
    : m_maxBytes(maxBytes)
    , m_maxLineBytes(maxLineBytes)
{
}

// State carries over between calls, so a size line, a chunk or its CRLF may be split at any byte.
// The loop stops right after the trailer's blank line, leaving the bytes of a following message to
// the caller.
ChunkedBody::Step ChunkedBody::feed(QByteArrayView bytes, qsizetype* used)
{
    qsizetype at = 0;
    while (at < bytes.size()) {
        switch (m_state) {
        case State::SizeLine:
        case State::Trailer: {
            const qsizetype newline = bytes.indexOf('\n', at);
            const qsizetype lineEnd = newline < 0 ? bytes.size() : newline;
            const qsizetype next = newline < 0 ? bytes.size() : newline + 1;
            m_line.append(bytes.sliced(at, lineEnd - at));
            if (m_state == State::Trailer)
                m_trailerBytes += next - at;
            at = next;
            // Checked before looking for a complete line, so that a line without an end cannot
            // grow m_line from call to call. A size line is measured alone, the trailer as the sum
            // of its lines with their line ends.
            if (m_state == State::Trailer ? m_trailerBytes > m_maxLineBytes : m_line.size() > m_maxLineBytes) {
                *used = at;
                return m_state == State::Trailer ? Step::TooLarge : Step::Malformed;
            }
            if (newline < 0)
                break;
            if (m_line.endsWith('\r'))
                m_line.chop(1);
            if (m_state == State::Trailer) {
                const bool blank = m_line.isEmpty();
                m_line.clear();
                // Starting over with the same limits makes the object ready for the next chunked
                // body; ResponseFraming depends on this, as it keeps one decoder for all its
                // answers.
                if (blank) {
                    *used = at;
                    *this = ChunkedBody(m_maxBytes, m_maxLineBytes);
                    return Step::Done;
                }
                break;
            }
            const Step step = sizeLine();
            if (step != Step::More) {
                *used = at;
                return step;
            }
            break;
        }
        case State::Data: {
            const qint64 take = qMin<qint64>(m_remaining, bytes.size() - at);
            m_remaining -= take;
            at += take;
            if (m_remaining == 0) {
                m_state = State::DataEnd;
                m_dataEndSeen = 0;
            }
            break;
        }
        case State::DataEnd: {
            // Chunk data must be followed by exactly CR LF, unlike the lines above, where a bare
            // LF will do. m_dataEndSeen remembers a CR that was the last byte of a call.
            const char expected = m_dataEndSeen == 0 ? '\r' : '\n';
            if (bytes[at] != expected) {
                *used = at;
                return Step::Malformed;
            }
            ++at;
            if (++m_dataEndSeen == 2)
                m_state = State::SizeLine;
            break;
        }
        }
    }
    *used = at;
    return Step::More;
}

// Turns the gathered line into the next state: "1a;x=1" drops the extension and announces 26 bytes
// of data, while size 0 leads to the trailer.
ChunkedBody::Step ChunkedBody::sizeLine()
{
    QByteArrayView digits(m_line);
    if (const qsizetype extension = digits.indexOf(';'); extension >= 0)
        digits = digits.first(extension);
    while (!digits.isEmpty() && (digits.back() == ' ' || digits.back() == '\t'))
        digits.chop(1);
    if (digits.isEmpty())
        return Step::Malformed;
    qint64 size = 0;
    for (char c : digits) {
        const int digit = hexDigit(c);
        if (digit < 0)
            return Step::Malformed;
        // Tested before multiplying, so size cannot overflow however many digits come. With 100
        // bytes left the bound is 6: "70" stops at its second digit because 7 > 6, "64" passes as
        // exactly 100, and "65" gives 101, which the check after the loop catches.
        if (size > (m_maxBytes - m_total) / 16)
            return Step::TooLarge;
        size = size * 16 + digit;
    }
    m_line.clear();
    if (size > m_maxBytes - m_total)
        return Step::TooLarge;
    m_total += size;
    if (size == 0) {
        m_state = State::Trailer;
        m_trailerBytes = 0;
    } else {
        m_state = State::Data;
        m_remaining = size;
    }
    return Step::More;
}

RequestFraming::RequestFraming(qint64 maxHeaderBytes, qint64 maxBodyBytes)
    : m_maxHeaderBytes(maxHeaderBytes)
    , m_maxBodyBytes(maxBodyBytes)
    , m_chunked(maxBodyBytes, maxHeaderBytes)
{
}

// Goes on through all bytes given, so pipelined requests are each checked and counted in one call,
// and stops at the first refusal with the rest unread.
int RequestFraming::feed(QByteArrayView bytes)
{
    qsizetype at = 0;
    while (at < bytes.size()) {
        if (m_state == State::Head) {
            // Blank lines before a request line are skipped, as the HTTP server's parser does.
            if (m_head.isEmpty()) {
                while (at < bytes.size() && (bytes[at] == '\r' || bytes[at] == '\n'))
                    ++at;
                if (at == bytes.size())
                    return 0;
            }
            // The last two bytes held are searched again because a blank line may be split: after
            // "...\n\r" the closing LF arrives alone, and the LF that starts the match is two
            // bytes back.
            const qsizetype searchFrom = qMax<qsizetype>(0, m_head.size() - 2);
            // One byte over the limit is enough to tell that a head is too large, so no more is
            // copied. With a limit of 16384 and 16000 bytes held, at most 385 are taken.
            const qsizetype take = qMin<qsizetype>(bytes.size() - at, m_maxHeaderBytes + 1 - m_head.size());
            m_head.append(bytes.sliced(at, take));
            const qsizetype end = headEnd(m_head, searchFrom);
            if (end < 0)
                return m_head.size() > m_maxHeaderBytes ? 431 : 0;
            if (end > m_maxHeaderBytes)
                return 431;
            // Bytes after the head belong to the body (or the next request).
            at += take - (m_head.size() - end);
            // The head is passed as a view of m_head, which therefore may be cleared only after
            // startBody() has returned.
            const int refusal = startBody(QByteArrayView(m_head).first(end));
            m_head.clear();
            if (refusal)
                return refusal;
            continue;
        }
        if (m_state == State::Body) {
            const qint64 take = qMin<qint64>(m_remaining, bytes.size() - at);
            m_remaining -= take;
            at += take;
            if (m_remaining == 0)
                completeRequest();
            continue;
        }
        qsizetype used = 0;
        const ChunkedBody::Step step = m_chunked.feed(bytes.sliced(at), &used);
        at += used;
        if (step == ChunkedBody::Step::TooLarge)
            return 413;
        if (step == ChunkedBody::Step::Malformed)
            return 400;
        if (step == ChunkedBody::Step::Done)
            completeRequest();
    }
    return 0;
}

// Decides how the body is delimited and sets the state for it, or returns the refusal status. An
// announced length over the limit is refused here, before any of the body is counted.
int RequestFraming::startBody(QByteArrayView head)
{
    const std::optional<RequestHead> request = readRequestHead(head);
    if (!request)
        return 400;
    m_closeRequested = request->version == "HTTP/1.0";

    bool hasLength = false;
    qint64 length = 0;
    bool chunked = false;
    bool hasTransferEncoding = false;
    for (const auto& [name, value] : request->headers) {
        if (name == "content-length") {
            qint64 parsed = 0;
            // Repeated Content-Length headers pass if they agree; differing ones would leave the
            // end of the body open to two readings. A list such as "5, 5" fails in parseLength()
            // at the comma.
            if (!parseLength(value, &parsed) || (hasLength && parsed != length))
                return 400;
            hasLength = true;
            length = parsed;
        } else if (name == "transfer-encoding") {
            if (hasTransferEncoding)
                return 400;
            hasTransferEncoding = true;
            const QByteArray coding = value.toLower();
            if (coding == "chunked")
                chunked = true;
            else if (coding != "identity")
                return 400;
        } else if (name == "connection" && hasToken(value, "close")) {
            m_closeRequested = true;
        }
    }
    if (chunked && hasLength)
        return 400;
    if (chunked) {
        m_state = State::Chunked;
        m_chunked = ChunkedBody(m_maxBodyBytes, m_maxHeaderBytes);
        return 0;
    }
    if (length > m_maxBodyBytes)
        return 413;
    m_remaining = length;
    m_state = State::Body;
    // Without a body no further byte may come to drive the loop, so the request is completed at
    // once. This also covers a request with neither length nor chunked coding.
    if (length == 0)
        completeRequest();
    return 0;
}

void RequestFraming::completeRequest()
{
    m_state = State::Head;
    ++m_complete;
    // The first request that asks for the close fixes the number. If the second of three asks, it
    // stays 2 whatever the third says.
    if (m_closeRequested && m_closeAfter == 0)
        m_closeAfter = m_complete;
}

void ResponseFraming::feed(QByteArrayView bytes)
{
    qsizetype at = 0;
    while (at < bytes.size()) {
        switch (m_state) {
        case State::Head: {
            const qsizetype searchFrom = qMax<qsizetype>(0, m_head.size() - 2);
            m_head.append(bytes.sliced(at));
            const qsizetype end = headEnd(m_head, searchFrom);
            if (end < 0)
                return;
            // Steps back over what was appended beyond the head. With 10 bytes held, 200 fed and
            // the head ending at 110, 100 bytes are surplus and reading resumes at 100.
            at = bytes.size() - (m_head.size() - end);
            m_head.truncate(end);
            startBody();
            m_head.clear();
            break;
        }
        case State::Body: {
            const qint64 take = qMin<qint64>(m_remaining, bytes.size() - at);
            m_remaining -= take;
            at += take;
            if (m_remaining == 0) {
                m_state = State::Head;
                ++m_complete;
            }
            break;
        }
        case State::Chunked: {
            qsizetype used = 0;
            const ChunkedBody::Step step = m_chunked.feed(bytes.sliced(at), &used);
            at += used;
            if (step == ChunkedBody::Step::Done) {
                m_state = State::Head;
                ++m_complete;
            } else if (step != ChunkedBody::Step::More) {
                // After a broken chunk the end of the answer can no longer be found, so nothing
                // more is counted and inResponse() stays true.
                m_state = State::UntilClose;
            }
            break;
        }
        case State::UntilClose:
            return;
        }
    }
}

// The head must have gone through feed() first, since the count applies in the Body state alone.
// For a length of 1000 with 200 bytes fed, skipping 800 completes the answer; a larger number is
// capped at what remains.
void ResponseFraming::skipBody(qint64 bytes)
{
    if (m_state != State::Body || bytes <= 0)
        return;
    m_remaining -= qMin(m_remaining, bytes);
    if (m_remaining == 0) {
        m_state = State::Head;
        ++m_complete;
    }
}

// Header lines that cannot be split are passed over rather than refused. An interim 1xx answer
// leaves the state at Head and the count unchanged.
void ResponseFraming::startBody()
{
    const QList<QByteArrayView> lines = headLines(m_head);
    const QList<QByteArray> statusLine = lines.value(0).toByteArray().split(' ');
    const int status = statusLine.value(1).toInt();
    if (status >= 100 && status < 200)
        return;  // an interim answer: the final one follows
    qint64 length = -1;
    bool chunked = false;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        QByteArray name;
        QByteArray value;
        if (!splitHeader(lines[i], &name, &value))
            continue;
        if (name == "content-length")
            parseLength(value, &length);
        else if (name == "transfer-encoding" && value.toLower() == "chunked")
            chunked = true;
    }
    // 204 and 304 carry no body even if a length is given, so they are complete with their head.
    // Otherwise chunked coding takes precedence over a length, and an answer with neither lasts
    // until the connection closes.
    if (status == 204 || status == 304 || (!chunked && length == 0)) {
        ++m_complete;
    } else if (chunked) {
        m_state = State::Chunked;
    } else if (length > 0) {
        m_state = State::Body;
        m_remaining = length;
    } else {
        m_state = State::UntilClose;
    }
}

}  // namespace zoravi::service
