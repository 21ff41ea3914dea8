// A desktop without a compositing manager (a bare X server, as on remote and VNC desktops and light sessions):
// rounded popups and menus are cut by a window mask instead of showing black corners, and a pinned screenshot gets
// an opaque frame instead of a black one. With a compositor (a client owning _NET_WM_CM_S0, as every compositing
// manager does) they stay translucent. Qt runs on the test's X server here; without one every test skips.
#include "app/pinned_screenshot.h"
#include "platform/compositing.h"
#include "platform/global_key_grab.h"
#include "support/fake_input.h"
#include "support/test_main.h"
#include "ui_theme/rounded_popup.h"

#include <QApplication>
#include <QMenu>
#include <QScreen>
#include <QTest>

#include <xcb/xcb.h>

#include <cstdlib>

using namespace zoravi;

namespace {

// Announces a compositing manager the way one does, by owning the screen's _NET_WM_CM_S<n> selection, from a
// connection of its own; gone again when destroyed.
class FakeCompositor {
public:
    FakeCompositor()
    {
        int screen = 0;
        connection = xcb_connect(test::testDisplay().constData(), &screen);
        xcb_screen_iterator_t roots = xcb_setup_roots_iterator(xcb_get_setup(connection));
        for (int i = 0; i < screen; ++i)
            xcb_screen_next(&roots);
        window = xcb_generate_id(connection);
        xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, roots.data->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        const QByteArray name = "_NET_WM_CM_S" + QByteArray::number(screen);
        xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
            connection, xcb_intern_atom(connection, 0, uint16_t(name.size()), name.constData()), nullptr);
        xcb_set_selection_owner(connection, window, atom->atom, XCB_CURRENT_TIME);
        std::free(atom);
        std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    }
    ~FakeCompositor()
    {
        // xcb_disconnect sends nothing still buffered, and the server drops a closed client's window whenever it
        // gets to it; wait for the reply to a request sent after the destroy, so that the selection is free before
        // the next check looks.
        xcb_destroy_window(connection, window);
        std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
        xcb_disconnect(connection);
    }

private:
    xcb_connection_t* connection = nullptr;
    xcb_window_t window = XCB_WINDOW_NONE;
};

// A plain white window under the popups, so that what shows around them can be told from black.
struct WhiteBackdrop : QWidget {
    WhiteBackdrop()
        : QWidget(nullptr, Qt::FramelessWindowHint | Qt::BypassWindowManagerHint)
    {
        setAutoFillBackground(true);
        QPalette palette;
        palette.setColor(QPalette::Window, Qt::white);
        setPalette(palette);
        setGeometry(100, 100, 500, 400);
        show();
    }
};

QColor screenPixel(QPoint at)
{
    return QGuiApplication::primaryScreen()->grabWindow(0, at.x(), at.y(), 1, 1).toImage().pixelColor(0, 0);
}

bool isWhite(const QColor& color)
{
    return color.red() > 240 && color.green() > 240 && color.blue() > 240;
}

// Exposed is not yet painted: wait until the server shows `colour` at a point the widget paints.
bool settled(QWidget* widget, QPoint at, const QColor& colour)
{
    return QTest::qWaitForWindowExposed(widget, zoravi::test::HangGuardMs)
        && QTest::qWaitFor([&] { return screenPixel(at) == colour; }, zoravi::test::HangGuardMs);
}

}  // namespace

class NoCompositorOnX11Test : public QObject {
    Q_OBJECT

public:
    // Qt runs on the test's X server here, not offscreen; without one every test skips.
    static void initMain() { test::useTestDisplay(); }

private slots:
    void init()
    {
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            QSKIP("needs the test command's X server (ZORAVI_TEST_DISPLAY)");
    }

    void detection()
    {
        QVERIFY(!platform::windowsAreComposited());
        {
            FakeCompositor compositor;
            QVERIFY(platform::windowsAreComposited());
        }
        QVERIFY(!platform::windowsAreComposited());
    }

    // The popup's corners show the window below it, not black; its body is the popup's own colour.
    void roundedPopupWithoutCompositor()
    {
        WhiteBackdrop backdrop;
        QVERIFY(settled(&backdrop, QPoint(110, 110), Qt::white));
        QWidget popup(nullptr, Qt::Popup);
        popup.setAutoFillBackground(true);
        QPalette palette;
        palette.setColor(QPalette::Window, QColor(30, 60, 120));
        popup.setPalette(palette);
        popup.setGeometry(200, 200, 240, 160);
        ui_theme::roundPopup(&popup, 24);
        QVERIFY(!popup.testAttribute(Qt::WA_TranslucentBackground));
        QVERIFY(!popup.findChild<QWidget*>(QStringLiteral("roundedPopupCorners")));
        popup.show();
        const QPoint body(320, 280);
        QVERIFY2(settled(&popup, body, QColor(30, 60, 120)), qPrintable(screenPixel(body).name()));
        QVERIFY(!popup.mask().contains(QPoint(0, 0)));
        QVERIFY(!popup.mask().contains(QPoint(239, 159)));
        QVERIFY(popup.mask().contains(QPoint(120, 80)));
        QVERIFY(isWhite(screenPixel(QPoint(201, 201))));
        QVERIFY(isWhite(screenPixel(QPoint(438, 358))));
    }

    void roundedMenuWithoutCompositor()
    {
        WhiteBackdrop backdrop;
        QVERIFY(settled(&backdrop, QPoint(110, 110), Qt::white));
        ui_theme::installRoundedMenus();
        QMenu menu;
        menu.setStyleSheet(QStringLiteral("QMenu { background:#1e3c78; border:0; border-radius:14px; padding:6px; }"));
        menu.addAction(QStringLiteral("复制"));
        menu.addAction(QStringLiteral("保存"));
        menu.addAction(QStringLiteral("删除"));
        menu.popup(QPoint(200, 200));
        const QPoint inside = menu.geometry().topLeft() + QPoint(menu.width() / 2, 3);
        QVERIFY2(settled(&menu, inside, QColor(0x1e, 0x3c, 0x78)), qPrintable(screenPixel(inside).name()));
        QVERIFY(!menu.testAttribute(Qt::WA_TranslucentBackground));
        const QPoint corner = menu.geometry().topLeft() + QPoint(1, 1);
        QVERIFY(!menu.mask().contains(QPoint(1, 1)));
        QVERIFY(isWhite(screenPixel(corner)));
        menu.close();
    }

    // With a compositor the popup is translucent and its corners are cleared by the clip child.
    void roundedPopupWithCompositor()
    {
        FakeCompositor compositor;
        QWidget popup(nullptr, Qt::Popup);
        ui_theme::roundPopup(&popup, 24);
        QVERIFY(popup.testAttribute(Qt::WA_TranslucentBackground));
        QVERIFY(popup.findChild<QWidget*>(QStringLiteral("roundedPopupCorners")));
        QVERIFY(popup.mask().isEmpty());
    }

    // The 8-pixel margin around a pinned screenshot is an opaque light frame, not black.
    void pinnedScreenshotWithoutCompositor()
    {
        WhiteBackdrop backdrop;
        QVERIFY(settled(&backdrop, QPoint(110, 110), Qt::white));
        QPixmap image(120, 80);
        image.fill(QColor(200, 40, 40));
        auto* pinned = new PinnedScreenshot(image, QPoint(250, 250));
        pinned->setAttribute(Qt::WA_DeleteOnClose, false);
        QVERIFY(!pinned->testAttribute(Qt::WA_TranslucentBackground));
        pinned->show();
        const QPoint picture(300, 290);
        QVERIFY2(settled(pinned, picture, QColor(200, 40, 40)), qPrintable(screenPixel(picture).name()));
        for (const QPoint at : { QPoint(243, 243), QPoint(246, 300), QPoint(375, 335) }) {
            const QColor frame = screenPixel(at);
            QVERIFY2(frame.lightness() > 150, qPrintable(frame.name()));
        }
        delete pinned;

        FakeCompositor compositor;
        PinnedScreenshot composited(image, QPoint(250, 250));
        QVERIFY(composited.testAttribute(Qt::WA_TranslucentBackground));
    }
};

ZORAVI_TEST_MAIN(NoCompositorOnX11Test)

#include "tst_no_compositor_on_x11.moc"
