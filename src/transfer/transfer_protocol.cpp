/*
 * Reads transfer task states and device records held as JSON objects, without keeping any state of
 * its own.
 */
#include "transfer/transfer_protocol.h"

#include <QJsonValue>

namespace zoravi::transfer {

bool isFinalState(const QJsonObject& task)
{
    const QJsonValue state = task.value(QLatin1String("state"));
    if (!state.isString())
        return false;
    const QString text = state.toString();
    return text == QLatin1String("completed") || text == QLatin1String("cancelled")
        || text == QLatin1String("declined") || text == QLatin1String("expired");
}

QJsonObject decodeDevice(QJsonObject device)
{
    // A missing name reads as an empty text and is still decoded. Flags already in the record are
    // overwritten and its other fields stay; the record is a copy, so the caller's object keeps
    // its tagged name.
    const PeerCapabilities peer = readPeerName(device.value(QLatin1String("name")).toString());
    device.insert(QLatin1String("folder_stream"), peer.folderStream);
    device.insert(QLatin1String("folder_stream2"), peer.folderStream2);
    device.insert(QLatin1String("file_stream"), peer.fileStream);
    device.insert(QLatin1String("reverse_direct"), peer.reverseDirect);
    device.insert(QLatin1String("name"), peer.name);
    return device;
}

}  // namespace zoravi::transfer
