// The screenshot hotkey on a real X server, driven through XTest: Alt+Q freezes the screen under the pointer, a
// dragged selection is copied and pinned where it was taken; Alt+Q while selecting, Escape, a combination another
// program holds, and closing everything when the hotkey goes. This executable runs Qt on the X server itself.
#include "app/pinned_screenshot.h"
#include "app/screenshot_hotkey.h"
#include "app/screenshot_selection.h"
#include "platform/global_key_grab.h"
#include "support/coordinate_pattern.h"
#include "support/fake_input.h"
#include "support/test_main.h"

#include <QApplication>
#include <QClipboard>
#include <QMimeData>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QTest>

#include <X11/keysym.h>

using namespace zoravi;

namespace {

// A window showing the coordinate pattern, so that a screenshot of it shows where each pixel came from.
class PatternWindow : public QWidget {
public:
    PatternWindow() : QWidget(nullptr, Qt::FramelessWindowHint), m_pattern(test::coordinatePattern(QSize(300, 200)))
    {
        setGeometry(200, 150, 300, 200);
    }

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).drawImage(0, 0, m_pattern); }

private:
    QImage m_pattern;
};

template <typename T>
QList<T*> shown()
{
    QList<T*> windows;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* window = qobject_cast<T*>(widget); window && window->isVisible())
            windows << window;
    }
    return windows;
}

void pressAltQ(test::FakeInput& input)
{
    input.tap({ XK_Alt_L, XK_q });
}

void dragOnScreen(test::FakeInput& input, QPoint from, QPoint to)
{
    input.moveTo(from);
    input.button(1, true);
    input.moveTo((from + to) / 2);
    input.moveTo(to);
    input.button(1, false);
}

// Alt+Q and the overlay it opens.
QPointer<ScreenshotSelection> openOverlay(test::FakeInput& input, QPoint pointer)
{
    input.moveTo(pointer);
    pressAltQ(input);
    if (!QTest::qWaitFor([] { return shown<ScreenshotSelection>().size() == 1; }, zoravi::test::HangGuardMs))
        return {};
    return shown<ScreenshotSelection>().constFirst();
}

}  // namespace

class ScreenshotOnX11Test : public QObject {
    Q_OBJECT

public:
    // Qt runs on the test's X server here, not offscreen; without one every test skips.
    static void initMain() { test::useTestDisplay(); }

private slots:
    void init()
    {
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            QSKIP("no X server (scripts/test.sh starts one)");
    }

    void cleanup()
    {
        for (QWidget* widget : QApplication::topLevelWidgets())
            widget->close();
        QTest::qWait(20);
    }

    void altQCopiesAndPinsTheSelection()
    {
        PatternWindow pattern;
        pattern.show();
        QVERIFY(QTest::qWaitForWindowExposed(&pattern, zoravi::test::HangGuardMs));
        QTest::qWait(100);
        QGuiApplication::clipboard()->setText(QStringLiteral("before"));

        ScreenshotHotkey hotkey;
        QVERIFY(hotkey.isRegistered());
        QCOMPARE(hotkey.registrationError(), 0u);
        test::FakeInput input;
        QVERIFY(input.isOpen());
        const QPointer<ScreenshotSelection> overlay = openOverlay(input, QPoint(250, 200));
        QVERIFY(overlay);
        QCOMPARE(overlay->geometry(), QGuiApplication::primaryScreen()->geometry());

        // What is selected is the frozen screen, not what shows now.
        pattern.hide();
        QTest::qWait(50);
        dragOnScreen(input, QPoint(210, 160), QPoint(309, 249));
        QTRY_VERIFY(!overlay);
        QTRY_COMPARE(shown<PinnedScreenshot>().size(), 1);
        QCOMPARE(shown<PinnedScreenshot>().constFirst()->geometry(), QRect(202, 152, 116, 106));

        QTRY_VERIFY(QGuiApplication::clipboard()->mimeData()->hasImage());
        const QImage copied = QGuiApplication::clipboard()->image();
        QCOMPARE(copied.size(), QSize(100, 90));
        QCOMPARE(test::patternDifference(copied, QPoint(10, 10)), QString());
    }

    // A second Alt+Q while selecting keeps the open overlay; after Escape the next Alt+Q captures again, also with
    // the lock keys on.
    void altQWhileSelectingAndAfterEscape()
    {
        ScreenshotHotkey hotkey;
        QVERIFY(hotkey.isRegistered());
        test::FakeInput input;
        const QPointer<ScreenshotSelection> first = openOverlay(input, QPoint(400, 400));
        QVERIFY(first);
        pressAltQ(input);
        QTest::qWait(200);
        QCOMPARE(shown<ScreenshotSelection>(), QList<ScreenshotSelection*> { first.data() });

        input.tap({ XK_Escape });
        QTRY_VERIFY(!first);
        input.setLocks(true, true);
        const QPointer<ScreenshotSelection> second = openOverlay(input, QPoint(500, 300));
        input.setLocks(false, false);
        QVERIFY(second);
        QVERIFY(second != first);
        QCOMPARE(shown<PinnedScreenshot>().size(), 0);
    }

    void goingAwayClosesEverythingAndReleasesTheKey()
    {
        auto hotkey = std::make_unique<ScreenshotHotkey>();
        QVERIFY(hotkey->isRegistered());
        test::FakeInput input;
        QList<QPointer<QWidget>> windows;
        for (int i = 0; i < 2; ++i) {
            QPointer<ScreenshotSelection> overlay = openOverlay(input, QPoint(100, 100));
            QVERIFY(overlay);
            dragOnScreen(input, QPoint(100 + 50 * i, 100), QPoint(140 + 50 * i, 140));
            QTRY_VERIFY(!overlay);
        }
        QTRY_COMPARE(shown<PinnedScreenshot>().size(), 2);
        for (PinnedScreenshot* pinned : shown<PinnedScreenshot>())
            windows << pinned;
        windows << openOverlay(input, QPoint(600, 600)).data();
        QVERIFY(windows.last());

        hotkey.reset();
        for (const QPointer<QWidget>& window : windows)
            QTRY_VERIFY(!window);
        pressAltQ(input);
        QTest::qWait(200);
        QVERIFY(shown<ScreenshotSelection>().isEmpty());

        xcb_connection_t* other = xcb_connect(test::testDisplay().constData(), nullptr);
        {
            platform::GlobalKeyGrab grab({ other, platform::defaultRoot(other, test::testDisplay().constData()) },
                                         XK_q, Qt::AltModifier);
            QVERIFY(grab.isGrabbed());
        }
        xcb_disconnect(other);
    }

    void heldByAnotherProgram()
    {
        xcb_connection_t* other = xcb_connect(test::testDisplay().constData(), nullptr);
        auto holder = std::make_unique<platform::GlobalKeyGrab>(
            platform::X11Target { other, platform::defaultRoot(other, test::testDisplay().constData()) }, XK_q,
            Qt::AltModifier);
        QVERIFY(holder->isGrabbed());
        {
            ScreenshotHotkey hotkey;
            QVERIFY(!hotkey.isRegistered());
            QCOMPARE(hotkey.registrationError(), 10u);  // BadAccess
            test::FakeInput input;
            input.moveTo(QPoint(300, 300));
            pressAltQ(input);
            QTest::qWait(200);
            QVERIFY(shown<ScreenshotSelection>().isEmpty());
        }
        // Our failed attempt took nothing away from the holder.
        xcb_connection_t* third = xcb_connect(test::testDisplay().constData(), nullptr);
        platform::GlobalKeyGrab probe({ third, platform::defaultRoot(third, test::testDisplay().constData()) }, XK_q,
                                      Qt::AltModifier);
        QCOMPARE(probe.error(), 10u);
        holder.reset();
        xcb_disconnect(third);
        xcb_disconnect(other);
    }
};

ZORAVI_TEST_MAIN(ScreenshotOnX11Test)

#include "tst_screenshot_on_x11.moc"
