// The transport mode for new tasks and the route decisions of a task: on the sender, that the service took over the
// requested mode and serving it directly (forward and reverse); on the receiver, the first way of an accepted task.
#include "transfer/engine/controller.h"

#include <QHostAddress>
#include <QJsonArray>
#include <QJsonObject>

namespace zoravi::transfer {

namespace {

const QString modeNotConfirmedText = QStringLiteral("服务器未确认指定传输方式，已停止发送；请更新后重新添加文件");
const QString invalidModeText = QStringLiteral("传输方式无效，请重新添加文件");

// A record without a transport mode counts as "auto", so a source and a task that both lack the
// field still agree in confirmTransport.
QString modeOf(const QJsonObject& record)
{
    return record.value(QLatin1String("transport_mode")).toString(QStringLiteral("auto"));
}

bool isMode(const QString& mode)
{
    return mode == QLatin1String("auto") || mode == QLatin1String("direct") || mode == QLatin1String("relay")
        || mode == QLatin1String("cloud");
}

}  // namespace

bool Controller::setTransportMode(const QString& mode)
{
    if (m_userId == 0 || !isMode(mode))
        return false;
    if (mode == m_transportMode)
        return true;
    // The old mode is kept for a save that fails: memory then goes back to it, so the mode in use
    // never differs from the saved one on that account. The signal goes out either way, and the
    // return value tells whether the change held.
    const QString old = m_transportMode;
    m_transportMode = mode;
    const bool saved = saveRecords();
    if (!saved)
        m_transportMode = old;
    emit changed();
    return saved;
}

// False means the task must go no further: its source is marked cancelled here and the service is
// asked to cancel it.
bool Controller::confirmTransport(const QString& id, const QJsonObject& task)
{
    QJsonObject source = m_sources.value(id).toObject();
    if (modeOf(source) == modeOf(task))
        return true;
    // The mark is stored and saved before the cancel request goes out, so it does not depend on
    // the answer. awaitedText reads the same mark and then promises no automatic continuation.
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
    // A relay or cloud task is not served directly, so an earlier offer of its file is taken back.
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
    // The reverse way needs a listed recipient that announces it, an accepted task and no error on
    // the task. A recipient missing from the device list leaves the endpoints empty and the flag
    // false; sync is still called then, with reverse off.
    const bool reverse = reverseDirect && task.value(QLatin1String("state")).toString() == QLatin1String("accepted")
                      && task.value(QLatin1String("error")).toString().isEmpty();
    const bool localOnly = m_server.serverAddress().isLoopback();
    m_server.reverseTransport()->sync(file, endpoints, reverse, localOnly);
}

void Controller::routeIncoming(const QJsonObject& task)
{
    // "auto" begins exactly like "direct". A mode outside the four fails the task visibly instead
    // of picking a way for it.
    const QString mode = modeOf(task);
    if (mode == QLatin1String("cloud"))
        fallbackCloud(task);
    else if (mode == QLatin1String("relay"))
        requestRelay(task);
    else if (mode == QLatin1String("auto") || mode == QLatin1String("direct"))
        receive(task, false);
    else
        reportFailure(task.value(QLatin1String("id")).toString(), invalidModeText);
}

}  // namespace zoravi::transfer
