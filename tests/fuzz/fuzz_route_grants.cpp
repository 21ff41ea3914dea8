// The reply of an upload grant as the engine's object-store step hands it to the upload: whatever bucket and key
// the reply names, an upload host that passes the host rule keeps every request of the upload on that host.
#include "fuzz_driver.h"

#include "transfer/link/cloud_link.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include <cstdlib>

using namespace zoravi;

ZORAVI_FUZZ_SEEDS(route_grants)
{
    return {
        fuzz::compact({ { "upload_host", "http://127.0.0.1:47800" }, { "bucket", "zoravi-transfer" },
                        { "key", "transfers/0123456789abcdef0123456789abcdef" }, { "token", "t0k" },
                        { "already_uploaded", false } }),
        fuzz::compact({ { "upload_host", "https://up-z2.qiniup.com" }, { "bucket", "b/../x?y#z" },
                        { "key", "k@evil.example/" }, { "token", "t" }, { "already_uploaded", true } }),
    };
}

ZORAVI_FUZZ_TARGET(route_grants)(const std::uint8_t* data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const QJsonObject grant = QJsonDocument::fromJson(bytes).object();
    (void)grant.value("already_uploaded").toBool();
    const QUrl host(grant.value("upload_host").toString());
    for (const bool loopback : { false, true }) {
        if (!transfer::isAcceptableUploadHost(host, loopback))
            continue;
        const QUrl initiate = transfer::cloudInitiateUrl(grant.value("upload_host").toString(),
                                                         grant.value("bucket").toString(), grant.value("key").toString());
        if (!initiate.isValid())
            continue;
        if (initiate.scheme() != host.scheme() || initiate.host() != host.host() || initiate.port() != host.port()
            || !initiate.userInfo().isEmpty() || !initiate.path().startsWith("/buckets/")
            || !initiate.path().endsWith("/uploads") || initiate.hasQuery() || initiate.hasFragment())
            std::abort();
    }
    return 0;
}
