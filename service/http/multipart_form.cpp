/*
 * Splits an upload form held wholly in memory into its parts. formBoundary takes the boundary from
 * the Content-Type header, and parseMultipartForm uses it to walk the body from one delimiter to
 * the next, copying each part out. Both read header parameters through the same helper. A part
 * that breaks the rules rejects the whole form, so a caller never gets only some of the parts.
 */
#include "service/http/multipart_form.h"

namespace zoravi::service {
namespace {

constexpr qsizetype MaxHeadBytes = 8 * 1024;

bool boundaryCharacter(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')
           || QByteArrayView("'()+_,-./:=? ").contains(c);
}

// The value of parameter `key` in a header value such as `form-data; name="file"; filename="q.img"`.
QByteArray parameter(const QByteArray& value, const QByteArray& key)
{
    const QList<QByteArray> pieces = value.split(';');
    // The piece before the first ';' is the value itself, not a parameter.
    for (qsizetype i = 1; i < pieces.size(); ++i) {
        const QByteArray piece = pieces.at(i).trimmed();
        const qsizetype equals = piece.indexOf('=');
        // Only the name found is lowered, so `key` must be passed in lower case.
        if (equals <= 0 || piece.left(equals).trimmed().toLower() != key)
            continue;
        QByteArray text = piece.mid(equals + 1).trimmed();
        // The size check keeps a lone quote from counting as both ends.
        if (text.size() >= 2 && text.startsWith('"') && text.endsWith('"'))
            text = text.mid(1, text.size() - 2);
        return text;
    }
    return {};
}

}  // namespace

std::optional<QByteArray> formBoundary(const QByteArray& contentType)
{
    const QByteArray type = contentType.split(';').first().trimmed().toLower();
    if (type != "multipart/form-data")
        return std::nullopt;
    // Taken from the header as sent, not from the lowered type, because boundaries are
    // case-sensitive.
    const QByteArray boundary = parameter(contentType, "boundary");
    if (boundary.isEmpty() || boundary.size() > 70 || boundary.endsWith(' '))
        return std::nullopt;
    for (const char c : boundary) {
        if (!boundaryCharacter(c))
            return std::nullopt;
    }
    return boundary;
}

std::optional<QList<FormPart>> parseMultipartForm(const QByteArray& body, const QByteArray& boundary, int maxParts)
{
    if (boundary.isEmpty())
        return std::nullopt;
    const QByteArray delimiter = "--" + boundary;
    // The line break before a delimiter belongs to it, so it does not end up in the part's body.
    const QByteArray separator = "\r\n" + delimiter;
    // The body starts with the first delimiter (a preamble is allowed by the RFC but no client of ours sends one).
    if (!body.startsWith(delimiter))
        return std::nullopt;
    QList<FormPart> parts;
    qsizetype position = delimiter.size();
    // Each round starts with position just past a delimiter. With boundary "b" and a 40-byte head,
    // position goes from 3 to 5, the head ends at 45, a body "hi" runs from 49 to 51, and position
    // moves to 56.
    while (true) {
        if (body.mid(position, 2) == "--")
            return parts;  // the close delimiter; what follows is an epilogue
        if (body.mid(position, 2) != "\r\n")
            return std::nullopt;
        position += 2;
        const qsizetype headEnd = body.indexOf("\r\n\r\n", position);
        if (headEnd < 0 || headEnd - position > MaxHeadBytes)
            return std::nullopt;
        // Checked before the part is read, so a form of exactly maxParts parts still passes.
        if (parts.size() >= maxParts)
            return std::nullopt;
        FormPart part;
        const QList<QByteArray> lines = body.mid(position, headEnd - position).split('\n');
        bool disposition = false;
        for (QByteArray line : lines) {
            line = line.trimmed();
            if (line.isEmpty())
                continue;
            const qsizetype colon = line.indexOf(':');
            if (colon <= 0)
                return std::nullopt;
            const QByteArray name = line.left(colon).trimmed().toLower();
            const QByteArray value = line.mid(colon + 1).trimmed();
            if (name == "content-disposition") {
                if (value.split(';').first().trimmed().toLower() != "form-data")
                    return std::nullopt;
                part.name = parameter(value, "name");
                part.filename = parameter(value, "filename");
                disposition = true;
            } else if (name == "content-type") {
                part.contentType = value.toLower();
            }
        }
        if (!disposition || part.name.isEmpty())
            return std::nullopt;
        const qsizetype bodyStart = headEnd + 4;
        const qsizetype bodyEnd = body.indexOf(separator, bodyStart);
        if (bodyEnd < 0)
            return std::nullopt;
        part.body = body.mid(bodyStart, bodyEnd - bodyStart);
        parts.append(part);
        position = bodyEnd + separator.size();
    }
}

}  // namespace zoravi::service
