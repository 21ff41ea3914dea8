/*
 * Walks a request head line by line without changing or keeping the bytes. Nothing is remembered
 * between calls, so while the result is Incomplete the caller passes the whole head again with
 * more bytes added. A header is judged only when the next line shows that no continuation follows,
 * and the empty line closes the last one. The other result fields count only for the kind they
 * belong to.
 */
#include "service/http/request_head.h"

namespace zoravi::service {

qint64 contentLengthValue(QByteArrayView text)
{
    // 18 digits always fit in a qint64, whose largest value has 19, so the sum below cannot
    // overflow.
    if (text.isEmpty() || text.size() > 18)
        return -1;
    qint64 value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

RequestHead readRequestHead(QByteArrayView bytes, qsizetype maxBytes)
{
    RequestHead head;
    const auto refused = [&head](int status) {
        head.kind = RequestHead::Kind::Refused;
        head.status = status;
        return head;
    };
    qsizetype start = 0;
    qsizetype pos = 0;
    bool requestLine = true;
    // The header being read (continuation lines join it) and what the head announces so far.
    QByteArrayView name;
    bool folded = false;
    QByteArrayView value;
    bool lengthSeen = false;
    bool coded = false;
    const auto endHeader = [&]() -> bool {
        if (name.compare("Content-Length", Qt::CaseInsensitive) == 0) {
            // A folded value is refused even if its first line is a number, since the continuation
            // text is not kept.
            const qint64 length = folded ? -1 : contentLengthValue(value);
            if (length < 0)
                return false;
            // The library reads the first one; the front refuses a second with one answer later.
            if (!lengthSeen)
                head.bodyLength = length;
            lengthSeen = true;
        } else if (name.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0) {
            coded = true;
        }
        name = {};
        return true;
    };
    while (true) {
        const qsizetype newline = bytes.indexOf('\n', pos);
        const qsizetype lineEnd = newline < 0 ? bytes.size() : newline;
        // A NUL anywhere refuses the head at once; so does one longer than the library can hold.
        if (bytes.sliced(pos, lineEnd - pos).contains('\0'))
            return refused(400);
        // Counting the unfinished line too stops a line that never ends; skipped empty lines do
        // not count, as start moves past them.
        if ((newline < 0 ? bytes.size() : newline + 1) - start > maxBytes)
            return refused(431);
        if (newline < 0)
            return head;
        QByteArrayView line = bytes.sliced(pos, newline - pos);
        if (line.endsWith('\r'))
            line.chop(1);
        pos = newline + 1;
        if (requestLine) {
            if (line.isEmpty())
                start = pos;
            else
                requestLine = false;
            continue;
        }
        if (line.isEmpty()) {
            if (!name.isEmpty() && !endHeader())
                return refused(400);
            head.kind = RequestHead::Kind::Readable;
            head.end = pos;
            // Decided at the end, so Transfer-Encoding overrides Content-Length whichever came
            // first.
            if (coded)
                head.bodyLength = -1;
            return head;
        }
        if (line.front() == ' ' || line.front() == '\t') {
            // Only the line right after the request line can get here with no header open.
            if (name.isEmpty())
                return refused(400);
            folded = true;
            continue;
        }
        if (!name.isEmpty() && !endHeader())
            return refused(400);
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            return refused(400);
        name = line.first(colon);
        value = line.sliced(colon + 1);
        while (!value.isEmpty() && (value.front() == ' ' || value.front() == '\t'))
            value = value.sliced(1);
        folded = false;
    }
}

}  // namespace zoravi::service
