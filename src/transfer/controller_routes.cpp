// The sender's transport decisions for an offered task: that the service took over the requested mode, and serving
// it directly (forward and reverse). The receiving ways, the relay and the object store plug in here.
#include "transfer/controller.h"

#include <QHostAddress>
#include <QJsonArray>
#include <QJsonObject>

namespace zoravi::transfer {

namespace {

const QString modeNotConfirmedText = QStringLiteral("服务器未确认指定传输方式，已停止发送；请更新后重新添加文件");

QString modeOf(const QJsonObject& record)
{
    return record.value(QLatin1String("transport_mode")).toString(QStringLiteral("auto"));
}

}  // namespace

bool Controller::confirmTransport(const QString& id, const QJsonObject& task)
{
    QJsonObject source = m_sources.value(id).toObject();
    if (modeOf(source) == modeOf(task))
        return true;
    source.insert(QLatin1String("cancelled"), true);
    m_sources.insert(id, source);
    saveRecords();
    m_server.withdraw(id);
    m_notice = modeNotConfirmedText;
    sendCancel(id, true, [this](const QString&) { refresh(); });
    emit changed();
    return false;
}

void Controller::routeDirect(const QJsonObject& task, const File& file)
{
    const QString mode = modeOf(task);
    if (mode != QLatin1String("auto") && mode != QLatin1String("direct")) {
        m_server.withdraw(file.id);
        return;
    }
    m_server.offer(file);
    QJsonArray endpoints;
    bool reverseDirect = false;
    for (const QJsonValue& value : std::as_const(m_deviceList)) {
        const QJsonObject device = value.toObject();
        if (device.value(QLatin1String("id")) == task.value(QLatin1String("recipient"))) {
            endpoints = device.value(QLatin1String("endpoints")).toArray();
            reverseDirect = device.value(QLatin1String("reverse_direct")).toBool();
            break;
        }
    }
    const bool reverse = reverseDirect && task.value(QLatin1String("state")).toString() == QLatin1String("accepted")
                      && task.value(QLatin1String("error")).toString().isEmpty();
    const bool localOnly = m_server.serverAddress().isLoopback();
    m_server.reverseTransport()->sync(file, endpoints, reverse, localOnly);
}

// Receiving over the direct links comes with the transport runs.
void Controller::routeIncoming(const QJsonObject&) {}

// Receiving comes with the transport runs.
void Controller::receive(const QJsonObject&, bool) {}

}  // namespace zoravi::transfer
