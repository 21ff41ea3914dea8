// The global key grab on a real X server, driven through XTest: every lock-key combination, combinations that are
// not ours, held keys, a combination another program holds, and release on destruction.
#include "platform/global_key_grab.h"
#include "support/fake_input.h"
#include "support/test_main.h"

#include <QElapsedTimer>
#include <QTest>

#include <X11/keysym.h>

#include <cstdlib>
#include <memory>

using zoravi::platform::GlobalKeyGrab;
using zoravi::platform::X11Target;
using zoravi::test::FakeInput;
using zoravi::test::testDisplay;

namespace {

// One X client of its own. Tests open several to play competing programs, because the server
// refuses a key grab only when a different client holds it. Declare it before the GlobalKeyGrab
// that uses it, so that the grab is destroyed while the connection is still open. Copies are
// forbidden because each would disconnect the same connection.
struct Connection {
    Connection() : connection(xcb_connect(testDisplay().constData(), nullptr)) {}
    ~Connection() { xcb_disconnect(connection); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    X11Target target() const { return { connection, zoravi::platform::defaultRoot(connection, testDisplay().constData()) }; }

    // Every event that arrives within the time.
    std::vector<std::unique_ptr<xcb_generic_event_t, decltype(&std::free)>> collect(int ms)
    {
        std::vector<std::unique_ptr<xcb_generic_event_t, decltype(&std::free)>> events;
        xcb_flush(connection);
        QElapsedTimer clock;
        clock.start();
        // Runs for the full time even after events have come, so that a test can also conclude
        // that nothing more arrived. The inner loop empties the queue before each short sleep.
        while (clock.elapsed() < ms) {
            while (xcb_generic_event_t* event = xcb_poll_for_event(connection))
                events.emplace_back(event, &std::free);
            QTest::qSleep(5);
        }
        return events;
    }

    // A raw grab of one modifier mask, as another program would make it; the X error code or 0.
    int grab(xcb_keycode_t keycode, quint16 mask)
    {
        // The checked request waits for the server's answer, so on return the grab is either in
        // force or refused. A null error means success.
        xcb_generic_error_t* error = xcb_request_check(
            connection, xcb_grab_key_checked(connection, 0, target().root, mask, keycode, XCB_GRAB_MODE_ASYNC,
                                             XCB_GRAB_MODE_ASYNC));
        const int code = error ? error->error_code : 0;
        std::free(error);
        return code;
    }

    xcb_connection_t* connection;
};

struct Counts {
    int pressed = 0;
    int repeated = 0;
    int released = 0;
    int unrelated = 0;
    // State field of the last event classified as Pressed; 0 if there was none.
    quint16 pressState = 0;
};

// Feeds events to the grab in order of arrival. The grab remembers earlier presses and releases,
// so each event must be passed once only, and a second call with the same grab continues from
// where the first ended.
template <typename Events>
Counts classify(GlobalKeyGrab& grab, const Events& events)
{
    Counts counts;
    for (const auto& event : events) {
        switch (grab.handle(event.get())) {
        case GlobalKeyGrab::KeyEvent::Pressed:
            ++counts.pressed;
            counts.pressState = reinterpret_cast<const xcb_key_press_event_t*>(event.get())->state;
            break;
        case GlobalKeyGrab::KeyEvent::Repeated: ++counts.repeated; break;
        case GlobalKeyGrab::KeyEvent::Released: ++counts.released; break;
        case GlobalKeyGrab::KeyEvent::Unrelated: ++counts.unrelated; break;
        }
    }
    return counts;
}

// Builds an event without the server, so that a test can choose its exact time and state. Presses
// and releases share this layout in xcb. The window serves as both event window and root, as for a
// grab made on the root window.
xcb_key_press_event_t keyEvent(quint8 type, xcb_keycode_t keycode, xcb_window_t window, quint16 state,
                               xcb_timestamp_t time)
{
    xcb_key_press_event_t event {};
    event.response_type = type;
    event.detail = keycode;
    event.event = window;
    event.root = window;
    event.state = state;
    event.time = time;
    return event;
}

}  // namespace

// The tests share one FakeInput, whose key, lock and repeat settings live in the X server and so
// outlast a single test. Each test makes its own connections and grabs. Most send fake input and
// classify what the server delivers; repeatForms feeds handmade events straight to the grab.
class GlobalKeyGrabTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // With no display m_input stays null. The tests that use it do so without a check, relying
        // on init() to skip them in that case.
        if (!testDisplay().isEmpty()) {
            m_input = std::make_unique<FakeInput>();
            QVERIFY(m_input->isOpen());
        }
    }

    void init()
    {
        // The QByteArray makes this a comparison of text; two plain C strings would be compared by
        // address.
        if (testDisplay().isEmpty() && QTest::currentTestFunction() != QByteArray("withoutX11NothingIsHeld"))
            QSKIP("no X server (scripts/test.sh starts one)");
    }

    void cleanup()
    {
        if (testDisplay().isEmpty())
            return;
        // Runs after a failed test too, so a lock left on cannot change the modifier state that
        // the next test sees.
        if (m_input)
            m_input->setLocks(false, false);
    }

    void withoutX11NothingIsHeld()
    {
        GlobalKeyGrab grab(X11Target {}, XK_q, Qt::AltModifier);
        QVERIFY(!grab.isGrabbed());
        QCOMPARE(grab.error(), GlobalKeyGrab::noX11Connection);
        QVERIFY(grab.error() != 0);
        // The event is an ordinary Alt press, yet it must be Unrelated because no grab is held.
        xcb_key_press_event_t event = keyEvent(XCB_KEY_PRESS, 24, 1, XCB_MOD_MASK_1, 5);
        QCOMPARE(grab.handle(&event), GlobalKeyGrab::KeyEvent::Unrelated);
        // Nor does the offscreen test application have an X11 connection of its own.
        QVERIFY(!zoravi::platform::applicationX11Target().connection);
    }

    // X matches the modifiers of a key grab exactly, so each lock state needs a grab of its own.
    // With Alt = 8, CapsLock = 2 and NumLock = 16, the four rows need the masks 8, 10, 24 and 26.
    void everyLockCombinationIsGrabbed_data()
    {
        QTest::addColumn<bool>("caps");
        QTest::addColumn<bool>("num");
        QTest::newRow("no locks") << false << false;
        QTest::newRow("CapsLock") << true << false;
        QTest::newRow("NumLock") << false << true;
        QTest::newRow("CapsLock and NumLock") << true << true;
    }

    void everyLockCombinationIsGrabbed()
    {
        QFETCH(bool, caps);
        QFETCH(bool, num);
        FakeInput& keyboard = *m_input;
        Connection connection;
        GlobalKeyGrab grab(connection.target(), XK_q, Qt::AltModifier);
        QVERIFY(grab.isGrabbed());
        QCOMPARE(grab.error(), 0u);

        keyboard.setLocks(caps, num);
        keyboard.tap({ XK_Alt_L, XK_q });
        const Counts counts = classify(grab, connection.collect(150));
        QCOMPARE(counts.pressed, 1);
        QCOMPARE(counts.released, 1);
        QCOMPARE(counts.repeated, 0);
        // The press really carried the lock states.
        QCOMPARE(bool(counts.pressState & XCB_MOD_MASK_LOCK), caps);
        QCOMPARE(bool(counts.pressState & XCB_MOD_MASK_2), num);
    }

    void otherCombinationsPassBy_data()
    {
        QTest::addColumn<QList<quint64>>("keys");
        QTest::newRow("Q alone") << QList<quint64> { XK_q };
        QTest::newRow("Ctrl+Alt+Q") << QList<quint64> { XK_Control_L, XK_Alt_L, XK_q };
        QTest::newRow("Shift+Alt+Q") << QList<quint64> { XK_Shift_L, XK_Alt_L, XK_q };
        QTest::newRow("Alt+W") << QList<quint64> { XK_Alt_L, XK_w };
    }

    void otherCombinationsPassBy()
    {
        QFETCH(QList<quint64>, keys);
        FakeInput& keyboard = *m_input;
        Connection connection;
        GlobalKeyGrab grab(connection.target(), XK_q, Qt::AltModifier);
        QVERIFY(grab.isGrabbed());
        // Modifiers come first in each list, so they are already down when the letter is pressed.
        // Ctrl+Alt+Q then arrives with state 4 + 8 = 12, which matches none of the grabbed masks.
        // Releasing in reverse lets the letter go first.
        for (quint64 key : keys)
            keyboard.key(key, true);
        for (auto it = keys.crbegin(); it != keys.crend(); ++it)
            keyboard.key(*it, false);
        const Counts counts = classify(grab, connection.collect(150));
        QCOMPARE(counts.pressed, 0);
        QCOMPARE(counts.repeated, 0);
        // Alt+Q still works afterwards.
        keyboard.tap({ XK_Alt_L, XK_q });
        // Shows that the zero counts above did not come from a grab that had stopped working.
        QCOMPARE(classify(grab, connection.collect(150)).pressed, 1);
    }

    void heldKeyFiresOnce()
    {
        FakeInput& keyboard = *m_input;
        Connection connection;
        GlobalKeyGrab grab(connection.target(), XK_q, Qt::AltModifier);
        QVERIFY(grab.isGrabbed());
        // Fast auto-repeat, so that holding the key for a moment produces a burst of repeats.
        keyboard.setAutoRepeat(100, 20);

        keyboard.key(XK_Alt_L, true);
        keyboard.key(XK_q, true);
        auto events = connection.collect(600);
        keyboard.key(XK_q, false);
        keyboard.key(XK_Alt_L, false);
        // The late events join the earlier ones so that classify sees press, repeats and release
        // as one sequence. They are moved because a unique_ptr cannot be copied.
        for (auto& event : connection.collect(100))
            events.push_back(std::move(event));
        const Counts counts = classify(grab, events);
        // Done before the checks, since a failed check returns at once and would leave the fast
        // repeat on for later tests.
        keyboard.setAutoRepeat(660, 40);

        // Without this, a server that sent no repeats would pass the next check without testing
        // anything.
        QVERIFY2(counts.pressed + counts.repeated > 1, "the server sent no auto-repeat");
        QCOMPARE(counts.pressed, 1);
        // The next press after the release fires again.
        keyboard.tap({ XK_Alt_L, XK_q });
        QCOMPARE(classify(grab, connection.collect(150)).pressed, 1);
    }

    // Both forms of auto-repeat a server may send, and a fresh press after a real release.
    void repeatForms()
    {
        Connection connection;
        const X11Target target = connection.target();
        GlobalKeyGrab grab(target, XK_q, Qt::AltModifier);
        QVERIFY(grab.isGrabbed());
        const xcb_keycode_t q = grab.keycode();
        const quint16 alt = XCB_MOD_MASK_1;
        using K = GlobalKeyGrab::KeyEvent;
        auto feed = [&](quint8 type, xcb_timestamp_t time, quint16 state = XCB_MOD_MASK_1) {
            const xcb_key_press_event_t event = keyEvent(type, q, target.root, state, time);
            return grab.handle(&event);
        };
        QCOMPARE(feed(XCB_KEY_PRESS, 100), K::Pressed);
        QCOMPARE(feed(XCB_KEY_PRESS, 140), K::Repeated);  // detectable auto-repeat: presses only
        QCOMPARE(feed(XCB_KEY_RELEASE, 180), K::Released);
        // The release at 180 has already been reported as Released; the equal time is what marks
        // this press as a repeat. The press at 900 follows a release at 300 and so counts as new.
        QCOMPARE(feed(XCB_KEY_PRESS, 180), K::Repeated);  // classic auto-repeat: release and press at one time
        QCOMPARE(feed(XCB_KEY_RELEASE, 300), K::Released);
        QCOMPARE(feed(XCB_KEY_PRESS, 900), K::Pressed);
        QCOMPARE(feed(XCB_KEY_RELEASE, 950), K::Released);
        // XKB group bits and mouse buttons in the state do not matter; other modifiers do.
        QCOMPARE(feed(XCB_KEY_PRESS, 1000, alt | XCB_KEY_BUT_MASK_BUTTON_1 | 0x2000), K::Pressed);
        QCOMPARE(feed(XCB_KEY_RELEASE, 1050), K::Released);
        // Alt plus Control is 8 + 4 = 12. In the state 0x2108 accepted above, the low byte that
        // holds the modifiers is still 8.
        QCOMPARE(feed(XCB_KEY_PRESS, 1100, alt | XCB_MOD_MASK_CONTROL), K::Unrelated);
        // Other keys and other windows are not the grab's.
        xcb_key_press_event_t other = keyEvent(XCB_KEY_PRESS, xcb_keycode_t(q + 1), target.root, alt, 1200);
        QCOMPARE(grab.handle(&other), K::Unrelated);
        other = keyEvent(XCB_KEY_PRESS, q, target.root + 1, alt, 1300);
        QCOMPARE(grab.handle(&other), K::Unrelated);
        xcb_generic_event_t expose {};
        expose.response_type = XCB_EXPOSE;
        QCOMPARE(grab.handle(&expose), K::Unrelated);
    }

    void heldByAnotherProgram()
    {
        Connection ours;
        xcb_keycode_t q = 0;
        {
            // Made only to learn the keycode. The block ends its life before the other program
            // asks for the same key, which would otherwise be refused.
            GlobalKeyGrab first(ours.target(), XK_q, Qt::AltModifier);
            QVERIFY(first.isGrabbed());
            q = first.keycode();
        }
        const quint16 alt = XCB_MOD_MASK_1;
        // The other program holds only the NumLock variant: the grab fails as a whole and keeps nothing.
        Connection other;
        QCOMPARE(other.grab(q, alt | XCB_MOD_MASK_2), 0);
        GlobalKeyGrab grab(ours.target(), XK_q, Qt::AltModifier);
        QVERIFY(!grab.isGrabbed());
        QCOMPARE(grab.error(), 10u);  // BadAccess
        // An ungrab waits in the client's buffer until it is flushed. If it stayed there, the
        // NumLock variant would be refused in the loop below for the wrong reason.
        xcb_ungrab_key(other.connection, q, other.target().root, alt | XCB_MOD_MASK_2);
        xcb_flush(other.connection);
        Connection third;
        // Tries all four lock variants from a separate client while the failed grab object still
        // exists. A single variant left behind by it would give error 10 here.
        for (int locks : { 0, int(XCB_MOD_MASK_LOCK), int(XCB_MOD_MASK_2), int(XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2) })
            QCOMPARE(third.grab(q, quint16(alt | locks)), 0);
    }

    void destructionReleasesTheKey()
    {
        Connection ours;
        xcb_keycode_t q = 0;
        {
            GlobalKeyGrab grab(ours.target(), XK_q, Qt::AltModifier);
            QVERIFY(grab.isGrabbed());
            q = grab.keycode();
            Connection other;
            // Proves that the key is really held while the grab lives. The expected 10 is the
            // BadAccess code, not the mask, which happens to be 8 + 2 = 10 as well.
            QCOMPARE(other.grab(q, XCB_MOD_MASK_1 | XCB_MOD_MASK_LOCK), 10);
        }
        Connection other;
        // The first connection is still open, so the four variants are free because the grab's
        // destructor gave them up, not because the server cleaned up after a client that left.
        for (int locks : { 0, int(XCB_MOD_MASK_LOCK), int(XCB_MOD_MASK_2), int(XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2) })
            QCOMPARE(other.grab(q, quint16(XCB_MOD_MASK_1 | locks)), 0);
    }

private:
    std::unique_ptr<FakeInput> m_input;
};

ZORAVI_TEST_MAIN(GlobalKeyGrabTest)
#include "tst_global_key_grab.moc"
