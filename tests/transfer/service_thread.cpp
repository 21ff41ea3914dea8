/*
 * Builds, fills and destroys the service on its own thread, while the constructing thread blocks
 * until each of these steps is done. A failure leaves its message in m_error and skips the
 * remaining steps, so ok() must be checked before use.
 */
#include "service_thread.h"

namespace zoravi::test {

ServiceThread::ServiceThread(const std::function<void(service::ServiceConfig&)>& adjust)
{
    m_thread.start();
    // Calls invoked on this object run on the thread it lives in, which is how work reaches the
    // service.
    m_context = new QObject;
    m_context->moveToThread(&m_thread);
    QMetaObject::invokeMethod(
        m_context,
        [&] {
            service::ServiceConfig config;
            config.dataDir = dataDir();
            config.port = 0;
            config.passwordCost.log2N = 10;
            if (adjust)
                adjust(config);
            m_service = std::make_unique<service::HttpService>(config);
            if (!m_service->open()) {
                m_error = m_service->error();
                return;
            }
            for (const char* name : { "ann", "ben" }) {
                const std::optional<qint64> id = m_service->accounts().addUser(
                    { QString::fromLatin1(name), password, {}, {}, {}, 0 }, &m_error);
                if (!id)
                    return;
                m_users.append(*id);
            }
            if (!m_service->listen())
                m_error = m_service->error();
        },
        Qt::BlockingQueuedConnection);
}

ServiceThread::~ServiceThread()
{
    // The service is destroyed on its own thread, before quit(), because the blocking call needs a
    // running event loop.
    QMetaObject::invokeMethod(m_context, [this] { m_service.reset(); }, Qt::BlockingQueuedConnection);
    m_context->deleteLater();
    m_thread.quit();
    m_thread.wait();
}

}  // namespace zoravi::test
