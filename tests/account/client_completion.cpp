/*
 * Sends a request and reads the recorded signal's arguments by position, so their order must match
 * Completion's fields.
 */
#include "client_completion.h"

#include <QSignalSpy>

namespace zoravi::test {

Completion completionAt(const QSignalSpy& spy, int index)
{
    const QList<QVariant>& args = spy.at(index);
    return { args.at(0).toString(), args.at(1).toInt(), args.at(2).toJsonObject(), args.at(3).toString() };
}

Completion completionOf(account::Client& client, const std::function<void(account::Client&)>& request,
                        int timeoutMs)
{
    QSignalSpy spy(&client, &account::Client::completed);
    request(client);
    // A completion recorded during request itself must skip the wait, which would look for
    // another.
    if (spy.isEmpty() && !spy.wait(timeoutMs))
        return {};
    return completionAt(spy, 0);
}

}  // namespace zoravi::test
