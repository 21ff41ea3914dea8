// The token in the query of an object's download URL, as the service reads it from the request's URL.
#include "fuzz_driver.h"

#include "service/routes/object_requests.h"

#include <QUrl>

#include <cstdlib>

using namespace zoravi;

ZORAVI_FUZZ_SEEDS(token_query)
{
    return { QByteArray("http://127.0.0.1:47800/objects/zoravi-transfer/dHJhbnNmZXJz?token=abc-_DEF012"),
             QByteArray("/objects/b/k?token=a%2Bb%00c&token=second"), QByteArray("/objects/b/k?x=1&token"),
             QByteArray("/objects/b/k?token=%E4%B8%AD+%zz#frag") };
}

ZORAVI_FUZZ_TARGET(token_query)(const std::uint8_t* data, std::size_t size)
{
    const QUrl url(QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size)));
    const QString token = service::downloadToken(url);
    if (token.size() > 4096)
        std::abort();
    return 0;
}
