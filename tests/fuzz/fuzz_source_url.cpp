// The original-site address of a search result, as the metadata controller takes it from the service's source reply
// (or from the result row itself) before the browser opens it: whatever the reply holds, only an absolute http or
// https address with a host and without user information is opened.
#include "fuzz_driver.h"

#include "account/website_service.h"
#include "website/metadata_controller.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include <cstdlib>

using namespace zoravi;

ZORAVI_FUZZ_SEEDS(source_url)
{
    return {
        QByteArray(R"({"metadata_status":"ready","source_url":"https://www.example.com/design/123?x=%E8%8A%B1"})"),
        QByteArray(R"({"website":"Pinterest","source_url":"http://user:pw@example.com/"})"),
        QByteArray(R"({"metadata_status":"pending"})"),
        QByteArray(R"({"source_url":"javascript:alert(1)//https://a"})"),
        QByteArray(R"({"source_url":"https://[::1]:8443/a b\u0007"})"),
        QByteArray(R"({"source_url":"file:///etc/passwd"})"),
    };
}

ZORAVI_FUZZ_TARGET(source_url)(const std::uint8_t* data, std::size_t size)
{
    // The gateway hands over no larger body.
    if (size > std::size_t(account::WebsiteService::MaxReplyBytes))
        return 0;
    const QJsonObject reply =
        QJsonDocument::fromJson(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size))).object();
    const QUrl url = website::originalSiteUrl(reply);
    if (url.isEmpty())
        return 0;
    // The browser is handed the encoded form: read back, it names the same scheme, host and port, and still no user.
    const QUrl handed = QUrl::fromEncoded(url.toEncoded(), QUrl::StrictMode);
    if (!handed.isValid() || (handed.scheme() != QLatin1String("http") && handed.scheme() != QLatin1String("https"))
        || handed.scheme() != url.scheme() || handed.host(QUrl::FullyDecoded) != url.host(QUrl::FullyDecoded)
        || handed.host(QUrl::FullyDecoded).isEmpty() || handed.port() != url.port() || !handed.userInfo().isEmpty())
        std::abort();
    return 0;
}
