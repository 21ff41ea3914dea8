// Real keyboard and pointer input on an X server through XTest, for the few tests that need events the way the
// server delivers them (global key grabs, screen selection).
#pragma once

#include <QByteArray>
#include <QPoint>

#include <initializer_list>

struct _XDisplay;

namespace zoravi::test {

// The X server the test command started (ZORAVI_TEST_DISPLAY); empty when there is none.
QByteArray testDisplay();

// Before the QApplication: run Qt on the test's X server instead of offscreen, when there is one.
void useTestDisplay();

class FakeInput {
public:
    using KeySymbol = unsigned long;  // an X keysym (XK_...)

    explicit FakeInput(const QByteArray& display = testDisplay());
    ~FakeInput();
    FakeInput(const FakeInput&) = delete;
    FakeInput& operator=(const FakeInput&) = delete;

    bool isOpen() const { return m_display != nullptr; }

    // Each call waits until the server has handled the event.
    void key(KeySymbol symbol, bool down);
    // Presses the keys in order and releases them in reverse.
    void tap(std::initializer_list<KeySymbol> symbols);
    void moveTo(QPoint position);
    void button(int button, bool down);

    // CapsLock and NumLock as the server holds them; setLocks toggles them into the wanted state.
    bool capsLocked();
    bool numLocked();
    void setLocks(bool caps, bool num);
    // Auto-repeat delay and interval of the core keyboard, in milliseconds.
    void setAutoRepeat(unsigned delayMs, unsigned intervalMs);

private:
    unsigned lockedModifiers();

    _XDisplay* m_display = nullptr;
};

}  // namespace zoravi::test
