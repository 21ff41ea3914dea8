/*
 * Leads from a global key press to a pinned screenshot. The native event filter passes messages to
 * the key grab, a press schedules capture(), which opens the selection overlay, and its selected
 * signal reaches pinScreenshot(). At most one overlay is open, while pinned windows gather in
 * m_pinned until they are destroyed.
 */
#include "app/screenshot_hotkey.h"

#include "app/pinned_screenshot.h"
#include "app/screenshot_selection.h"
#include "platform/global_key_grab.h"

#include <QCoreApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>

#include <X11/keysym.h>

namespace zoravi {

ScreenshotHotkey::ScreenshotHotkey(QObject* parent)
    : QObject(parent)
    , m_grab(std::make_unique<platform::GlobalKeyGrab>(platform::applicationX11Target(), XK_q, Qt::AltModifier))
{
    // The filter is installed only when the grab succeeded, and the destructor removes it under
    // the same condition.
    m_registered = m_grab->isGrabbed();
    m_registrationError = m_grab->error();
    if (m_registered)
        QCoreApplication::instance()->installNativeEventFilter(this);
}

ScreenshotHotkey::~ScreenshotHotkey()
{
    if (m_selection)
        m_selection->close();
    // Each close may prune the list.
    const QList<QPointer<PinnedScreenshot>> pinned = m_pinned;
    for (const QPointer<PinnedScreenshot>& window : pinned) {
        if (window)
            window->close();
    }
    if (m_registered)
        QCoreApplication::instance()->removeNativeEventFilter(this);
    // Released after the filter is removed, since the filter calls into m_grab.
    m_grab.reset();
}

bool ScreenshotHotkey::nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result)
{
    if (eventType != "xcb_generic_event_t")
        return false;
    const platform::GlobalKeyGrab::KeyEvent event = m_grab->handle(message);
    if (event == platform::GlobalKeyGrab::KeyEvent::Unrelated)
        return false;
    if (result)
        *result = 0;
    // Never create windows or grab the screen inside the native dispatch.
    if (event == platform::GlobalKeyGrab::KeyEvent::Pressed)
        QTimer::singleShot(0, this, &ScreenshotHotkey::capture);
    return true;
}

void ScreenshotHotkey::capture()
{
    // A second press while the overlay is open only brings it forward. The overlay deletes itself
    // on closing, which clears this QPointer and allows the next capture.
    if (m_selection) {
        m_selection->raise();
        m_selection->activateWindow();
        return;
    }
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen) {
        emit captureFailed(QStringLiteral("没有可用的屏幕，无法截图。"));
        return;
    }
    // Taken before the overlay is shown, so the overlay is not in the picture.
    QPixmap screenshot = screen->grabWindow(0);
    if (screenshot.isNull()) {
        emit captureFailed(QStringLiteral("无法截取当前屏幕。"));
        return;
    }
    auto* selection = new ScreenshotSelection(std::move(screenshot), screen->geometry());
    m_selection = selection;
    connect(selection, &ScreenshotSelection::selected, this, &ScreenshotHotkey::pinScreenshot);
    selection->show();
    selection->raise();
    selection->activateWindow();
    selection->setFocus(Qt::ActiveWindowFocusReason);
}

void ScreenshotHotkey::pinScreenshot(QPixmap image, QPoint screenPosition)
{
    auto* window = new PinnedScreenshot(std::move(image), screenPosition);
    m_pinned.append(window);
    // A QPointer is already null when destroyed is emitted, so removing the null entries drops
    // exactly the windows that are gone.
    connect(window, &QObject::destroyed, this, [this] {
        m_pinned.removeIf([](const QPointer<PinnedScreenshot>& pinned) { return pinned.isNull(); });
    });
    window->show();
    window->raise();
    window->activateWindow();
    window->setFocus(Qt::ActiveWindowFocusReason);
}

}  // namespace zoravi

#include "moc_screenshot_hotkey.cpp"
