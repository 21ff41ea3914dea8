// A system-wide key combination held by this program: a passive X11 key grab on the root window of the default
// screen, for every combination of the NumLock and CapsLock states, with auto-repeat filtered out.
#pragma once

#include <QtGlobal>
#include <qnamespace.h>

#include <xcb/xcb.h>

#include <optional>
#include <vector>

namespace zoravi::platform {

// The X11 connection the grab is made on and the root window that receives the grabbed keys.
struct X11Target {
    xcb_connection_t* connection = nullptr;
    xcb_window_t root = XCB_WINDOW_NONE;
};

// The running Qt application's own connection and the root window of its default screen; empty when the
// application does not run on X11.
X11Target applicationX11Target();

// The root window of the default screen of a connection opened with the display name (null: $DISPLAY).
xcb_window_t defaultRoot(xcb_connection_t* connection, const char* displayName = nullptr);

class GlobalKeyGrab {
public:
    // Failure codes beside the X protocol's own error codes (1-255; 10, BadAccess, when another program holds
    // the combination).
    static constexpr quint32 noX11Connection = 256;
    static constexpr quint32 keyNotOnKeyboard = 257;

    enum class KeyEvent {
        Unrelated,  // not this grab's key: leave it to others
        Pressed,    // the combination went down
        Repeated,   // auto-repeat while the key is held
        Released,
    };

    // keysym: the X key symbol (lower case for letters); modifiers: any of Qt::AltModifier, Qt::ControlModifier,
    // Qt::ShiftModifier. The outcome is read through isGrabbed() and error(); nothing is held after a failure.
    GlobalKeyGrab(X11Target target, quint32 keysym, Qt::KeyboardModifiers modifiers);
    ~GlobalKeyGrab();
    GlobalKeyGrab(const GlobalKeyGrab&) = delete;
    GlobalKeyGrab& operator=(const GlobalKeyGrab&) = delete;

    bool isGrabbed() const { return m_grabbed; }
    quint32 error() const { return m_error; }
    xcb_keycode_t keycode() const { return m_keycode; }

    // Classifies one event of the connection (an xcb_generic_event_t); everything but Unrelated belongs to the
    // grab and should not reach anybody else.
    KeyEvent handle(const void* xcbEvent);

private:
    void release();

    X11Target m_target;
    xcb_keycode_t m_keycode = 0;
    quint16 m_modifiers = 0;    // the X modifier mask of the combination
    quint16 m_lockMasks[2] {};  // CapsLock, NumLock
    std::vector<quint16> m_held;  // the modifier masks actually grabbed
    bool m_grabbed = false;
    quint32 m_error = 0;
    bool m_down = false;
    std::optional<xcb_timestamp_t> m_lastRelease;
};

}  // namespace zoravi::platform
