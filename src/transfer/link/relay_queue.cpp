/*
 * Waits through the relay's queue on a fresh connection and recognises a task that is waiting
 * there. The two queue texts link both halves: waitRelayAdmission reports them as progress, and
 * isRelayQueued compares a task's phase with them.
 */
#include "transfer/link/relay_queue.h"

#include "transfer/link/socket_io.h"

#include <QElapsedTimer>
#include <QJsonValue>
#include <QTcpSocket>

namespace zoravi::transfer {

QString relayAccountFullText()
{
    return QStringLiteral("此帐号其它电脑正在传中，4并发任务已满，请等待其它任务完成。");
}

QString relayBusyText()
{
    return QStringLiteral("当前传输任务较多，请等待其它任务完成。");
}

bool waitRelayAdmission(QTcpSocket& socket, const CancelFlag& cancel, const LinkProgress& progress, int idleLimitMs,
                        qint64 maxWaitMs)
{
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        // Checked between messages only, so a silent relay can stretch the total wait by up to one
        // idle limit.
        if (cancelled(cancel) || waited.elapsed() > maxWaitMs)
            return false;
        QByteArray message;
        // The idle limit starts anew for each message, so repeated queue messages keep the wait
        // alive.
        if (!readExact(socket, message, 3, cancel, idleLimitMs))
            return false;
        if (message == "OK\n")
            return true;
        QString text;
        if (message == "WA\n")
            text = relayAccountFullText();
        else if (message == "WG\n")
            text = relayBusyText();
        else
            return false;
        if (progress)
            progress(0, text);
    }
}

bool isRelayQueued(const QJsonObject& task)
{
    const QJsonValue state = task.value(QStringLiteral("state"));
    if (!state.isString() || state.toString() != QStringLiteral("relay_requested"))
        return false;
    // A missing or null error converts to an empty string and counts as none.
    if (!task.value(QStringLiteral("error")).toVariant().toString().isEmpty())
        return false;
    const QString phase = task.value(QStringLiteral("phase")).toVariant().toString();
    return phase == relayAccountFullText() || phase == relayBusyText();
}

}  // namespace zoravi::transfer
