/*
 * Builds and checks the request and the ready answer that open a peer connection. Both seal an
 * empty message, so what they prove lies in the sealing context, which binds the task id and the
 * offset. Builder and checker must therefore derive byte-identical contexts: buildRequest with
 * checkRequest, buildReady with checkReady. The functions share no state.
 */
#include "transfer/link/data_request.h"

#include "transfer/link/sealing.h"

#include <QtEndian>

namespace zoravi::transfer {
namespace {

// Goes only into the sealing context, never onto the wire; checkRequest finds the version by
// trying both contexts.
const QByteArray version2Suffix = QByteArrayLiteral(":v2");
constexpr qsizetype requestIdSize = 32;
constexpr qsizetype prefixSize = 8;  // "request:"

}  // namespace

QByteArray requestContext(const QString& id, quint64 offset)
{
    QByteArray context = QByteArrayLiteral("request:") + id.toLatin1();
    const qsizetype at = context.size();
    context.resize(at + 8);
    qToBigEndian<quint64>(offset, context.data() + at);
    return context;
}

QByteArray readyContext(const QString& id, quint64 offset)
{
    // The extra prefix keeps the two directions apart: a sealed request does not open as a ready
    // answer.
    return QByteArrayLiteral("ready:") + requestContext(id, offset);
}

QByteArray buildRequest(const File& file, qint64 offset, bool version2)
{
    if (offset < 0)
        return {};
    const QByteArray context = requestContext(file.id, quint64(offset));
    if (context.size() != prefixSize + requestIdSize + 8)
        return {};
    const QByteArray sealed = seal(file.secret, {}, version2 ? context + version2Suffix : context);
    if (sealed.isEmpty())
        return {};
    // Leaves out the "request:" label, which the other side adds again: 32 + 8 bytes of id and
    // offset plus 28 sealed bytes make the 68 of requestSize.
    return context.sliced(prefixSize) + sealed;
}

QByteArray buildReady(const File& file, qint64 offset)
{
    return offset < 0 ? QByteArray() : seal(file.secret, {}, readyContext(file.id, quint64(offset)));
}

bool checkReady(const File& file, qint64 offset, const QByteArray& answer)
{
    QByteArray plaintext;
    return offset >= 0 && answer.size() == readySize
        && openSealed(file.secret, answer, readyContext(file.id, quint64(offset)), plaintext) && plaintext.isEmpty();
}

RequestCheck checkRequest(const File& file, const QByteArray& request)
{
    RequestCheck check;
    const QByteArray id = file.id.toLatin1();
    // The size test comes first because first() and the reads below need the full length.
    if (request.size() != requestSize || file.secret.size() != 32 || id.size() != requestIdSize
        || QByteArrayView(request).first(requestIdSize) != QByteArrayView(id)) {
        check.message = QStringLiteral("传输身份不匹配");
        return check;
    }
    const quint64 offset = qFromBigEndian<quint64>(request.constData() + requestIdSize);
    // Compared unsigned, before the cast to qint64, so an offset with its top bit set is refused
    // instead of turning negative. An offset equal to the size is accepted.
    if (file.size < 0 || offset > quint64(file.size)) {
        check.message = QStringLiteral("续传位置无效");
        return check;
    }
    const QByteArray context = requestContext(file.id, offset);
    const QByteArray sealed = request.sliced(requestIdSize + 8);
    QByteArray plaintext;
    if (openSealed(file.secret, sealed, context, plaintext)) {
        check.version2 = false;
    } else if (openSealed(file.secret, sealed, context + version2Suffix, plaintext)) {
        check.version2 = true;
    } else {
        check.message = QStringLiteral("传输授权校验失败");
        return check;
    }
    check.ok = true;
    check.offset = qint64(offset);
    check.nonce = sealed.first(12);
    return check;
}

}  // namespace zoravi::transfer
