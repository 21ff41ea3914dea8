/*
 * Grabs one key combination on an X11 root window and classifies the key events that come back.
 * The constructor looks up the keycode and the modifier bits in the server's own tables, then
 * grabs the key once for each lock state; either all grabs succeed or those obtained are released
 * again. After that the owner passes the connection's events to handle(), which remembers whether
 * the key is down and when it was last released, to tell a new press from auto-repeat. The
 * connection is borrowed and must outlive the grab.
 */
#include "platform/global_key_grab.h"

#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>

#include <X11/keysym.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace zoravi::platform {
namespace {

// xcb replies and errors are allocated with malloc, so they must be freed with free, not delete.
struct FreeReply {
    void operator()(void* reply) const { std::free(reply); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeReply>;

// Buttons and the XKB group bits also appear in an event's state; only these decide a combination.
constexpr quint16 keyModifierBits = XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_LOCK | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1
                                    | XCB_MOD_MASK_2 | XCB_MOD_MASK_3 | XCB_MOD_MASK_4 | XCB_MOD_MASK_5;

// A copy of the server's key table: one row per keycode starting at the lowest, with m_perKeycode
// symbols in each row. If the request fails the table stays empty, find() returns 0 and produces()
// returns false.
class KeyboardMap {
public:
    explicit KeyboardMap(xcb_connection_t* connection)
    {
        const xcb_setup_t* setup = xcb_get_setup(connection);
        m_minKeycode = setup->min_keycode;
        const int count = setup->max_keycode - setup->min_keycode + 1;
        Reply<xcb_get_keyboard_mapping_reply_t> reply(xcb_get_keyboard_mapping_reply(
            connection, xcb_get_keyboard_mapping(connection, setup->min_keycode, quint8(count)), nullptr));
        if (!reply)
            return;
        m_perKeycode = reply->keysyms_per_keycode;
        const xcb_keysym_t* symbols = xcb_get_keyboard_mapping_keysyms(reply.get());
        m_keysyms.assign(symbols, symbols + xcb_get_keyboard_mapping_keysyms_length(reply.get()));
    }

    // The first key whose unshifted symbol is keysym, else the first whose shifted one is; 0 when none.
    xcb_keycode_t find(xcb_keysym_t keysym) const
    {
        // Columns form the outer loop, so an unshifted match anywhere on the keyboard wins over a
        // shifted one on an earlier key. With a lowest keycode of 8 and 7 symbols per key, a match
        // at index 210 is row 30, column 0, thus keycode 38.
        for (int column = 0; column < std::min(m_perKeycode, 2); ++column) {
            for (size_t row = 0; (row + 1) * size_t(m_perKeycode) <= m_keysyms.size(); ++row) {
                if (m_keysyms[row * size_t(m_perKeycode) + size_t(column)] == keysym)
                    return xcb_keycode_t(m_minKeycode + row);
            }
        }
        return 0;
    }

    bool produces(xcb_keycode_t keycode, xcb_keysym_t keysym) const
    {
        if (keycode < m_minKeycode || m_perKeycode == 0)
            return false;
        const size_t row = size_t(keycode - m_minKeycode);
        // Unlike find(), this looks at all columns, since a modifier key may carry the symbol at
        // another shift level or group.
        for (int column = 0; column < m_perKeycode; ++column) {
            const size_t index = row * size_t(m_perKeycode) + size_t(column);
            if (index < m_keysyms.size() && m_keysyms[index] == keysym)
                return true;
        }
        return false;
    }

private:
    xcb_keycode_t m_minKeycode = 0;
    int m_perKeycode = 0;
    std::vector<xcb_keysym_t> m_keysyms;
};

// The modifier bit that carries one of the keysyms, or the fallback when no modifier key produces them.
quint16 modifierMask(xcb_connection_t* connection, const KeyboardMap& keyboard, std::initializer_list<xcb_keysym_t> keysyms,
                     quint16 fallback)
{
    Reply<xcb_get_modifier_mapping_reply_t> reply(
        xcb_get_modifier_mapping_reply(connection, xcb_get_modifier_mapping(connection), nullptr));
    if (!reply)
        return fallback;
    const int perModifier = reply->keycodes_per_modifier;
    const xcb_keycode_t* keycodes = xcb_get_modifier_mapping_keycodes(reply.get());
    // The eight rows stand for Shift, Lock, Control and Mod1 to Mod5, in the order of their mask
    // bits: a key in row 4 gives 1 << 4 = 16, which is Mod2. Keycode 0 marks an unused place in a
    // row.
    for (int modifier = 0; modifier < 8; ++modifier) {
        for (int i = 0; i < perModifier; ++i) {
            const xcb_keycode_t keycode = keycodes[modifier * perModifier + i];
            for (xcb_keysym_t keysym : keysyms) {
                if (keycode != 0 && keyboard.produces(keycode, keysym))
                    return quint16(1u << modifier);
            }
        }
    }
    return fallback;
}

}  // namespace

X11Target applicationX11Target()
{
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    auto* x11 = app ? app->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    if (!connection)
        return {};
    return { connection, defaultRoot(connection) };
}

xcb_window_t defaultRoot(xcb_connection_t* connection, const char* displayName)
{
    int screen = 0;
    char* host = nullptr;
    int display = 0;
    // The parser returns 0 on failure. For ":0.1" it sets screen to 1; if the server has no such
    // screen, the first root is returned.
    if (xcb_parse_display(displayName, &host, &display, &screen) == 0)
        screen = 0;
    std::free(host);
    xcb_screen_iterator_t roots = xcb_setup_roots_iterator(xcb_get_setup(connection));
    xcb_window_t first = XCB_WINDOW_NONE;
    for (int index = 0; roots.rem > 0; ++index, xcb_screen_next(&roots)) {
        if (first == XCB_WINDOW_NONE)
            first = roots.data->root;
        if (index == screen)
            return roots.data->root;
    }
    return first;
}

GlobalKeyGrab::GlobalKeyGrab(X11Target target, quint32 keysym, Qt::KeyboardModifiers modifiers)
    : m_target(target)
{
    if (!m_target.connection || m_target.root == XCB_WINDOW_NONE || xcb_connection_has_error(m_target.connection)) {
        m_error = noX11Connection;
        return;
    }
    xcb_connection_t* connection = m_target.connection;
    const KeyboardMap keyboard(connection);
    m_keycode = keyboard.find(keysym);
    if (m_keycode == 0) {
        m_error = keyNotOnKeyboard;
        return;
    }
    if (modifiers & Qt::ShiftModifier)
        m_modifiers |= XCB_MOD_MASK_SHIFT;
    if (modifiers & Qt::ControlModifier)
        m_modifiers |= XCB_MOD_MASK_CONTROL;
    if (modifiers & Qt::AltModifier)
        m_modifiers |= modifierMask(connection, keyboard, { XK_Alt_L, XK_Alt_R }, XCB_MOD_MASK_1);
    // CapsLock has a fixed bit, whereas NumLock sits on whichever modifier the server's mapping
    // assigns to it.
    m_lockMasks[0] = XCB_MOD_MASK_LOCK;
    m_lockMasks[1] = modifierMask(connection, keyboard, { XK_Num_Lock }, XCB_MOD_MASK_2);

    // The server compares modifiers exactly, so each lock state needs a grab of its own.
    std::vector<quint16> wanted;
    // Ctrl+Alt with the usual masks is 4 | 8 = 12; with Lock 2 and NumLock 16 the grabs are for
    // 12, 14, 28 and 30. Masks that coincide are requested only once.
    for (quint16 locks : { quint16(0), m_lockMasks[0], m_lockMasks[1], quint16(m_lockMasks[0] | m_lockMasks[1]) }) {
        const quint16 mask = m_modifiers | locks;
        if (std::find(wanted.begin(), wanted.end(), mask) == wanted.end())
            wanted.push_back(mask);
    }
    std::vector<xcb_void_cookie_t> cookies;
    for (quint16 mask : wanted) {
        // The 0 turns owner_events off: the server then reports the key on the root window even
        // when a window of this program has the focus, and handle() relies on that.
        cookies.push_back(xcb_grab_key_checked(connection, 0, m_target.root, mask, m_keycode, XCB_GRAB_MODE_ASYNC,
                                               XCB_GRAB_MODE_ASYNC));
    }
    // All requests are sent before the first answer is awaited. The loop goes on after an error,
    // so that m_held lists every grab obtained and release() can give them all back; m_error keeps
    // the first error.
    for (size_t i = 0; i < cookies.size(); ++i) {
        Reply<xcb_generic_error_t> error(xcb_request_check(connection, cookies[i]));
        if (error) {
            if (m_error == 0)
                m_error = error->error_code;
        } else {
            m_held.push_back(wanted[i]);
        }
    }
    if (m_error != 0) {
        release();
        return;
    }
    m_grabbed = true;
}

GlobalKeyGrab::~GlobalKeyGrab()
{
    release();
}

void GlobalKeyGrab::release()
{
    if (m_held.empty())
        return;
    for (quint16 mask : m_held)
        xcb_ungrab_key(m_target.connection, m_keycode, m_target.root, mask);
    // Ungrab requests have no reply to wait for, so without a flush they could linger in the
    // output buffer.
    xcb_flush(m_target.connection);
    m_held.clear();
    m_grabbed = false;
}

GlobalKeyGrab::KeyEvent GlobalKeyGrab::handle(const void* xcbEvent)
{
    const auto* event = static_cast<const xcb_generic_event_t*>(xcbEvent);
    // The top bit only marks events sent by another client and is no part of the type.
    const quint8 type = event->response_type & 0x7f;
    if (!m_grabbed || (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE))
        return KeyEvent::Unrelated;
    // Press and release events share one layout.
    const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(event);
    if (key->detail != m_keycode || key->event != m_target.root)
        return KeyEvent::Unrelated;

    // Modifiers are not compared on release, since the user may let go of Ctrl or Alt before the
    // key itself.
    if (type == XCB_KEY_RELEASE) {
        m_down = false;
        m_lastRelease = key->time;
        return KeyEvent::Released;
    }
    const quint16 locks = m_lockMasks[0] | m_lockMasks[1];
    // Lock bits are ignored here, just as the constructor grabbed the key for each lock state.
    if ((key->state & keyModifierBits & ~locks) != m_modifiers)
        return KeyEvent::Unrelated;
    // Auto-repeat arrives either as presses without releases or as release/press pairs with one timestamp.
    const bool repeat = m_down || key->time == m_lastRelease;
    // Example with pairs: a press at 100 is Pressed; a release and a press both at 500 give
    // Released, then Repeated; after a release at 900, a press at 1500 is Pressed again. Before
    // the first release m_lastRelease is empty and equals no timestamp.
    m_down = true;
    return repeat ? KeyEvent::Repeated : KeyEvent::Pressed;
}

}  // namespace zoravi::platform
