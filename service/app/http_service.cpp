/*
 * Brings one service up in two stages. open() prepares the data folder, the store and the
 * accounts, which is enough for commands that only touch data; listen() opens first if that has
 * not happened, adds the routes, starts the background work and only then lets the HTTP front
 * accept connections. Routes and front share one router, store and configuration. A stage that
 * fails returns false and leaves its reason in m_error.
 */
#include "service/app/http_service.h"

#include "service/routes/account_routes.h"
#include "service/routes/api_reply.h"
#include "service/routes/avatar_routes.h"
#include "service/http/http_front.h"
#include "service/routes/cloud_routes.h"
#include "service/jobs/expiry_sweeper.h"
#include "service/routes/material_routes.h"
#include "service/routes/object_store.h"
#include "service/routes/original_download_routes.h"
#include "service/relay/relay_server.h"
#include "service/http/request_fields.h"
#include "service/routes/transfer_routes.h"
#include "service/routes/update_routes.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <sys/stat.h>

namespace zoravi::service {

HttpService::HttpService(ServiceConfig config, QObject* parent)
    : QObject(parent)
    , m_config(std::move(config))
{
}

HttpService::~HttpService()
{
    // The connections go before the route modules whose answers they may still wait for.
    delete m_front;
}

bool HttpService::open()
{
    const QString folder = QDir::cleanPath(QDir(m_config.dataDir).absolutePath());
    if (!QFileInfo(folder).isDir()) {
        // Only the parents go through mkpath. The data folder itself is made with mode 0700 from
        // the start, so it is at no moment open to others, and EEXIST covers another process
        // making it in between.
        QDir().mkpath(QFileInfo(folder).absolutePath());
        if (::mkdir(QFile::encodeName(folder).constData(), 0700) != 0 && errno != EEXIST) {
            m_error = QStringLiteral("cannot create the data folder %1").arg(folder);
            return false;
        }
    }
    // A folder made by hand or by an older service is closed to others too.
    ::chmod(QFile::encodeName(folder).constData(), 0700);
    const bool opened = m_config.database.isEmpty() ? m_store.openSqlite(folder + QStringLiteral("/service.sqlite"))
                                                    : m_store.openPostgresql(m_config.database);
    if (!opened) {
        m_error = m_store.error();
        return false;
    }
    // Set only once the store is open, so a non-null pointer tells listen() that open() succeeded.
    // accounts() dereferences it and therefore needs a successful open() first.
    m_accounts = std::make_unique<Accounts>(m_store, m_config);
    return true;
}

bool HttpService::listen()
{
    if (!m_accounts && !open())
        return false;
    ServiceContext context { m_router, m_store, *m_accounts, m_config, this };
    addAccountRoutes(context);
    addTransferRoutes(context);
    addAvatarRoutes(context);
    // The chain stops at the first module that fails, so m_error keeps that module's message.
    if (!addMaterialLibraryRoutes(context, &m_error) || !addOriginalDownloadRoutes(context, &m_error))
        return false;
    if (!startRelay(m_store, m_config, this, m_error) || !startObjectStore(context, m_error))
        return false;
    CloudRoutes::install(context);
    if (!addUpdateRoutes(context, &m_error))
        return false;
    // Every table it sweeps exists once the routes are in place.
    auto* sweeper = new ExpirySweeper(m_store, m_config, this);
    sweeper->setObjectName(QStringLiteral("expirySweeper"));
    sweeper->start();
    // Requests without a route get the same envelope and no-store header as fail() gives.
    m_router.setMissingHandler([](const RouteRequest&, RouteResponder&& responder) {
        responder.write(QJsonDocument(QJsonObject { { "success", false }, { "detail", "Not Found" } }),
                        { { "Content-Type", "application/json" }, { "Cache-Control", "no-store" } },
                        RouteStatus::NotFound);
    });

    // Copied once from the configuration; a later change reaches the running front only through a
    // setter such as setIdleTimeout().
    FrontLimits limits;
    limits.maxHeaderBytes = m_config.maxHeaderBytes;
    limits.maxBodyBytes = m_config.maxBodyBytes;
    limits.headTimeoutMs = m_config.headTimeoutMs;
    limits.idleTimeoutMs = m_config.idleTimeoutMs;
    limits.bodyGraceMs = m_config.bodyGraceMs;
    limits.minBodyBytesPerSecond = m_config.minBodyBytesPerSecond;
    limits.perAddress = m_config.connectionsPerAddress;
    limits.total = m_config.maxConnections;
    // Has no parent, because the destructor must delete it at a chosen moment. Until here port()
    // and openConnections() answer 0.
    m_front = new HttpFront(m_router, limits);
    m_front->setTrustedProxies(m_config.trustedProxies);
    m_front->setBodyReadHook(m_config.responseBodyRead);
    m_front->setBodyBufferHook(m_config.requestBodyBuffered);
    if (!m_front->listen(m_config.address, m_config.port)) {
        m_error = m_front->errorString();
        return false;
    }
    // Redirect targets name the port actually bound.
    m_config.port = m_front->serverPort();
    return true;
}

quint16 HttpService::port() const
{
    return m_front ? m_front->serverPort() : 0;
}

int HttpService::openConnections() const
{
    return m_front ? m_front->openConnections() : 0;
}

void HttpService::setIdleTimeout(qint64 ms)
{
    // Kept in the configuration as well, so a limit set before listen() takes effect when the
    // front is made.
    m_config.idleTimeoutMs = ms;
    if (m_front)
        m_front->setIdleTimeout(ms);
}

}  // namespace zoravi::service
