// The service's reading of the bearer token from an Authorization header and of numeric query parameters. Input:
// the header value, a newline, then the query string as a client sent it.
#include "fuzz_driver.h"

#include "service/http/request_fields.h"

#include <QUrl>

#include <cstdlib>

using namespace zoravi;

ZORAVI_FUZZ_SEEDS(request_fields)
{
    return {
        QByteArray("Bearer 0123456789abcdefghijklmnopqrstuvwxyzABCDEFG\nafter=3&wait=20"),
        QByteArray("Bearer  \t\nwait=-1&state=zv_0123456789abcdef0123456789abcdef"),
        QByteArray("Basic YWxpY2U6cHc=\nwait=99999999999&wait=2&size=small"),
        QByteArray("\nstate=%27%00%ZZ&wait=+5"),
    };
}

ZORAVI_FUZZ_TARGET(request_fields)(const std::uint8_t* data, std::size_t size)
{
    const QByteArray input(reinterpret_cast<const char*>(data), qsizetype(size));
    const qsizetype newline = input.indexOf('\n');
    const QByteArray header = newline < 0 ? input : input.left(newline);
    const QByteArray bearer = service::bearerToken(header);
    if (!bearer.isEmpty() && (!header.startsWith("Bearer ") || bearer != bearer.trimmed()))
        std::abort();

    QUrl url(QStringLiteral("http://127.0.0.1/api/x"));
    url.setQuery(QString::fromUtf8(newline < 0 ? QByteArray() : input.mid(newline + 1)), QUrl::TolerantMode);
    const QUrlQuery query(url);
    const std::optional<int> wait = service::boundedQueryNumber(query, QStringLiteral("wait"), 0, 20);
    if (wait && (*wait < 0 || *wait > 20))
        std::abort();
    (void)query.queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded);
    return 0;
}
