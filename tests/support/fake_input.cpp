/*
 * Sends keyboard and pointer events through XTest on a connection of its own and reads the lock
 * state back through XKB. Key, motion and button calls end in XSync, so a state query made
 * afterwards sees their effect. A missing display leaves the connection null, and the methods that
 * use the server need isOpen() to be true first.
 */
#include "support/fake_input.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace zoravi::test {

QByteArray testDisplay()
{
    return qgetenv("ZORAVI_TEST_DISPLAY");
}

void useTestDisplay()
{
    const QByteArray display = testDisplay();
    if (display.isEmpty())
        return;
    qputenv("QT_QPA_PLATFORM", "xcb");
    qputenv("DISPLAY", display);
}

FakeInput::FakeInput(const QByteArray& display)
    : m_display(display.isEmpty() ? nullptr : XOpenDisplay(display.constData()))
{
}

FakeInput::~FakeInput()
{
    if (m_display)
        XCloseDisplay(m_display);
}

void FakeInput::key(KeySymbol symbol, bool down)
{
    XTestFakeKeyEvent(m_display, XKeysymToKeycode(m_display, symbol), down, CurrentTime);
    XSync(m_display, False);
}

void FakeInput::tap(std::initializer_list<KeySymbol> symbols)
{
    for (KeySymbol symbol : symbols)
        key(symbol, true);
    for (auto it = std::rbegin(symbols); it != std::rend(symbols); ++it)
        key(*it, false);
}

void FakeInput::moveTo(QPoint position)
{
    // Screen -1 means the screen the pointer is on, so the position counts from that screen's
    // origin.
    XTestFakeMotionEvent(m_display, -1, position.x(), position.y(), CurrentTime);
    XSync(m_display, False);
}

void FakeInput::button(int button, bool down)
{
    XTestFakeButtonEvent(m_display, unsigned(button), down, CurrentTime);
    XSync(m_display, False);
}

unsigned FakeInput::lockedModifiers()
{
    XkbStateRec state {};
    XkbGetState(m_display, XkbUseCoreKbd, &state);
    return state.locked_mods;
}

bool FakeInput::capsLocked()
{
    return lockedModifiers() & LockMask;
}

bool FakeInput::numLocked()
{
    // NumLock is read as Mod2, its place in the usual X keymaps.
    return lockedModifiers() & Mod2Mask;
}

void FakeInput::setLocks(bool caps, bool num)
{
    // A lock key toggles, so it is tapped only when the state differs: caps wanted and already on
    // sends nothing.
    if (capsLocked() != caps)
        tap({ XK_Caps_Lock });
    if (numLocked() != num)
        tap({ XK_Num_Lock });
}

void FakeInput::setAutoRepeat(unsigned delayMs, unsigned intervalMs)
{
    XAutoRepeatOn(m_display);
    XkbSetAutoRepeatRate(m_display, XkbUseCoreKbd, delayMs, intervalMs);
    XSync(m_display, False);
}

}  // namespace zoravi::test
