/*
 * Tells whether windows are shown through a compositor. An override wins, platforms other than xcb
 * count as composited, and on xcb the X server is asked on each call, as no answer is stored.
 */
#include "platform/compositing.h"

#include "platform/global_key_grab.h"

#include <QByteArray>
#include <QGuiApplication>

#include <cstdlib>

namespace zoravi::platform {
namespace {

// Empty means detect; setting nullopt again returns to detection.
std::optional<bool> overridden;

}  // namespace

bool x11ScreenIsComposited(xcb_connection_t* connection, xcb_window_t root)
{
    if (!connection || root == XCB_WINDOW_NONE || xcb_connection_has_error(connection))
        return false;
    // The selection name carries the screen's number, which is found by matching its root window:
    // the second screen gives _NET_WM_CM_S1.
    int screen = -1;
    xcb_screen_iterator_t roots = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int index = 0; roots.rem > 0; ++index, xcb_screen_next(&roots)) {
        if (roots.data->root == root) {
            screen = index;
            break;
        }
    }
    if (screen < 0)
        return false;
    const QByteArray name = "_NET_WM_CM_S" + QByteArray::number(screen);
    // Waits for the server's answer. A failed request gives null and counts as not composited; a
    // reply is the caller's to free.
    xcb_intern_atom_reply_t* atom =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 1, uint16_t(name.size()), name.constData()),
                              nullptr);
    if (!atom)
        return false;
    const xcb_atom_t selection = atom->atom;
    std::free(atom);
    // only_if_exists: no compositor has ever announced itself on this server.
    if (selection == XCB_ATOM_NONE)
        return false;
    xcb_get_selection_owner_reply_t* owner =
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, selection), nullptr);
    if (!owner)
        return false;
    // The atom outlives a compositor that has quit, so only a current owner counts.
    const bool owned = owner->owner != XCB_WINDOW_NONE;
    std::free(owner);
    return owned;
}

void overrideWindowsComposited(std::optional<bool> answer)
{
    overridden = answer;
}

bool windowsAreComposited()
{
    if (overridden)
        return *overridden;
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return true;
    const X11Target target = applicationX11Target();
    return x11ScreenIsComposited(target.connection, target.root);
}

}  // namespace zoravi::platform
