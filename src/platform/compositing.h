// Whether the desktop composites top-level windows. A translucent window only blends with what lies below it while a
// compositing manager runs; without one (remote and VNC desktops, light sessions, a bare X server) its transparent
// pixels show as black.
#pragma once

#include <xcb/xcb.h>

#include <optional>

namespace zoravi::platform {

// Asked anew on every call (a compositor can start or stop while the program runs): on X11, whether some client
// owns the _NET_WM_CM_S<screen> selection of the application's screen. Wayland always composites; platforms that
// draw into images (offscreen) count as compositing.
bool windowsAreComposited();

// Makes windowsAreComposited answer `answer` instead of asking the window system, until called with nullopt: lets a
// test on the offscreen platform see every window as it would be without a compositing manager.
void overrideWindowsComposited(std::optional<bool> answer);

// The same question for one X connection and the root window of one of its screens.
bool x11ScreenIsComposited(xcb_connection_t* connection, xcb_window_t root);

}  // namespace zoravi::platform
