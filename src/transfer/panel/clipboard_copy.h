// Puts a short text (the connection code) on the system clipboard, retrying for about a second while another
// program holds the clipboard. Runs on the GUI thread; a call from another thread is moved there first.
#pragma once

#include <QString>

#include <functional>

class QWidget;

namespace zoravi::transfer {

inline constexpr int clipboardTextMaxLength = 128;
inline constexpr int clipboardRetries = 20;
inline constexpr int clipboardRetryMs = 50;

// Copies a text of 1 to 128 UTF-16 code units. stillWanted is asked before every attempt; done gets true once the
// text is on the clipboard, false when it cannot be put there (or the request was bad). done is called at most
// once, and never when stillWanted answers false or the widget is destroyed before a retry.
void copyText(QWidget* widget, const QString& text, std::function<bool()> stillWanted,
              std::function<void(bool)> done);

// One attempt; a failure schedules the next one 50 ms later on the widget, while retries are left.
void writeClipboard(QWidget* widget, const QString& text, std::function<bool()> stillWanted,
                    std::function<void(bool)> done, int retriesLeft);

}  // namespace zoravi::transfer
