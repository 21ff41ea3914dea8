// Runs a callback in a context object's thread once a future has finished, as QFuture::then(context, ...) would.
// Qt 6.4's then(context, ...) can run its continuation twice when the future finishes while it is attached, and the
// second run crashes on a moved-from promise (seen under load on the sign-in of a restarting client); a
// QFutureWatcher tells of the end once.
#pragma once

#include <QFuture>
#include <QFutureWatcher>
#include <QObject>

#include <type_traits>
#include <utility>

namespace zoravi::service {

// `callback` takes the future's result, or the finished future itself. Nothing runs when `context` is destroyed
// first.
template<typename T, typename Callback>
void whenFinished(QFuture<T> future, QObject* context, Callback&& callback)
{
    auto* watcher = new QFutureWatcher<T>(context);
    QObject::connect(watcher, &QFutureWatcherBase::finished, context,
                     [watcher, callback = std::forward<Callback>(callback)]() mutable {
                         watcher->deleteLater();
                         if constexpr (std::is_invocable_v<Callback&, QFuture<T>>)
                             callback(watcher->future());
                         else
                             callback(watcher->future().result());
                     });
    watcher->setFuture(std::move(future));
}

}  // namespace zoravi::service
