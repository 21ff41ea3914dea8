// The relay's queue: the 3-byte messages a relay sends on a new connection until it admits the client, their two
// texts, and the test that tells a task waiting in that queue.
#pragma once

#include "transfer/link/request_serving.h"

#include <QJsonObject>
#include <QString>

class QTcpSocket;

namespace zoravi::transfer {

QString relayAccountFullText();
QString relayBusyText();

inline constexpr int relayQueueIdleLimitMs = 55000;
inline constexpr qint64 relayQueueMaxWaitMs = 86399999;

// True once the relay sends "OK\n"; reports each queue text with 0. False on cancel, silence beyond the idle limit,
// a day of waiting or any other message. The limits are parameters so that tests need not wait for minutes.
bool waitRelayAdmission(QTcpSocket& socket, const CancelFlag& cancel, const LinkProgress& progress,
                        int idleLimitMs = relayQueueIdleLimitMs, qint64 maxWaitMs = relayQueueMaxWaitMs);

bool isRelayQueued(const QJsonObject& task);

}  // namespace zoravi::transfer
