/*
 * Adds the public GET route that serves the signed manifest of the newest release and the release
 * packages. The signing key is loaded once, when the route is added, while the releases are looked
 * up again for each request. One handler tells the two apart by the name in the path, and a name
 * it cannot serve ends in the same plain 404.
 */
#include "service/routes/update_routes.h"

#include "service/jobs/update_releases.h"
#include "service/jobs/update_signer.h"

#include <QFile>
#include "service/http/http_router.h"

namespace zoravi::service {
namespace {

using Method = RouteRequest::Method;
using Status = RouteStatus;

void notFound(RouteResponder& responder)
{
    responder.write(QByteArray("Not Found"), { { "Content-Type", "text/plain" }, { "Cache-Control", "no-store" } },
                    Status::NotFound);
}

}  // namespace

bool addUpdateRoutes(const ServiceContext& context, QString* error)
{
    std::optional<UpdateSigner> signer;
    if (!context.config.updateKeyFile.isEmpty()) {
        signer = UpdateSigner::fromKeyFile(context.config.updateKeyFile, error);
        if (!signer)
            return false;
    }
    // The handler keeps this reference as long as the route exists, so the configuration must
    // outlive it; the signer is copied into the handler instead.
    const ServiceConfig& config = context.config;
    context.server.route(
        "/desktop-updates/<arg>", Method::Get,
        [&config, signer](const QString& name, const RouteRequest&, RouteResponder&& responder) {
            const UpdateReleases releases(config.dataDir);
            if (name == QLatin1String("stable-v1.json")) {
                const std::optional<UpdateRelease> latest = releases.latest();
                // A missing key, no recorded release and a failed signature all leave this empty
                // and get the same 404.
                const QByteArray envelope =
                    signer && latest ? signer->envelope(UpdateReleases::payload(*latest, config.effectivePublicUrl()))
                                     : QByteArray();
                if (envelope.isEmpty())
                    return notFound(responder);
                return responder.write(envelope, { { "Content-Type", "application/json" }, { "Cache-Control", "no-cache" } },
                                       Status::Ok);
            }
            const QString path = releases.packagePath(name);
            // The file belongs to this handler until write() takes it, so the failure path has to
            // delete it.
            auto* package = new QFile(path);
            if (path.isEmpty() || !package->open(QIODevice::ReadOnly)) {
                delete package;
                return notFound(responder);
            }
            // Streamed from the file in pieces; the responder owns the file from here on.
            responder.write(package, { { "Content-Type", "application/zip" }, { "Cache-Control", "no-store" } },
                            Status::Ok);
        });
    return true;
}

}  // namespace zoravi::service
