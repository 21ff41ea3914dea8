#include "transfer/panel/clipboard_copy.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QThread>
#include <QTimer>
#include <QWidget>

namespace zoravi::transfer {

void copyText(QWidget* widget, const QString& text, std::function<bool()> stillWanted,
              std::function<void(bool)> done)
{
    if (!widget || text.isEmpty() || text.size() > clipboardTextMaxLength) {
        done(false);
        return;
    }
    // The clipboard belongs to the GUI thread; a worker's request runs there, and not at all once the widget is
    // gone.
    if (QThread::currentThread() != widget->thread()) {
        QMetaObject::invokeMethod(
            widget,
            [widget, text, stillWanted = std::move(stillWanted), done = std::move(done)]() mutable {
                writeClipboard(widget, text, std::move(stillWanted), std::move(done), clipboardRetries);
            },
            Qt::QueuedConnection);
        return;
    }
    writeClipboard(widget, text, std::move(stillWanted), std::move(done), clipboardRetries);
}

void writeClipboard(QWidget* widget, const QString& text, std::function<bool()> stillWanted,
                    std::function<void(bool)> done, int retriesLeft)
{
    if (!stillWanted())
        return;
    // The Linux build has QClipboard only; the read-back tells whether another program took the clipboard over.
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->setText(text, QClipboard::Clipboard);
    if (clipboard->text(QClipboard::Clipboard) == text) {
        done(true);
        return;
    }
    if (retriesLeft <= 0) {
        done(false);
        return;
    }
    QTimer::singleShot(clipboardRetryMs, Qt::PreciseTimer, widget,
                       [widget, text, stillWanted = std::move(stillWanted), done = std::move(done),
                        retriesLeft]() mutable {
                           writeClipboard(widget, text, std::move(stillWanted), std::move(done), retriesLeft - 1);
                       });
}

}  // namespace zoravi::transfer
