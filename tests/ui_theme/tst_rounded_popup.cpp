// Rounded popups and menus: window flags, the corner clip and its stacking, prepared menus, removed drop
// shadows, and the hit-test decision of the passive input guard.
#include "support/test_main.h"
#include "ui_theme/rounded_popup.h"

#include <QApplication>
#include <QGraphicsDropShadowEffect>
#include <QLabel>
#include <QMenu>
#include <QTest>

using namespace zoravi::ui_theme;

namespace {

// Null when the popup has no clip, which the tests use to show that none was added. Looking at
// direct children keeps a nested popup's clip out.
QWidget* cornerClip(QWidget* popup)
{
    return popup->findChild<QWidget*>(QStringLiteral("roundedPopupCorners"), Qt::FindDirectChildrenOnly);
}

}  // namespace

// The tests fix what callers can rely on: calls may be repeated, a null pointer is accepted, and
// stacking is corrected from the event loop, so checks on it have to poll.
class RoundedPopupTest : public QObject {
    Q_OBJECT

private slots:
    void visiblePopupIsLeftAlone()
    {
        QWidget popup;
        // Shown before the call on purpose: changing the window flags of a visible widget hides it
        // in Qt, so roundPopup must leave such a popup as it is.
        popup.show();
        const Qt::WindowFlags flags = popup.windowFlags();
        roundPopup(&popup, 20);
        QCOMPARE(popup.windowFlags(), flags);
        QVERIFY(!popup.testAttribute(Qt::WA_TranslucentBackground));
        QVERIFY(!cornerClip(&popup));
        roundPopup(nullptr, 20);
    }

    void clearsTheCorners()
    {
        QWidget popup;
        popup.resize(120, 80);
        // Switched on so that the check below proves roundPopup turns it off; a filled background
        // would show in the corners.
        popup.setAutoFillBackground(true);
        roundPopup(&popup, 24);
        QVERIFY(popup.windowFlags().testFlag(Qt::FramelessWindowHint));
        QVERIFY(popup.windowFlags().testFlag(Qt::NoDropShadowWindowHint));
        QVERIFY(popup.testAttribute(Qt::WA_TranslucentBackground));
        QVERIFY(!popup.autoFillBackground());
        QWidget* clip = cornerClip(&popup);
        QVERIFY(clip);
        // The clip lies over the entire popup, so it has to let clicks through and must not take
        // the focus from the contents.
        QVERIFY(clip->testAttribute(Qt::WA_TransparentForMouseEvents));
        QCOMPARE(clip->focusPolicy(), Qt::NoFocus);

        // A body painted by a child: the clip above it clears what lies outside the rounded outline.
        auto* body = new QLabel(&popup);
        body->setAutoFillBackground(true);
        body->setStyleSheet(QStringLiteral("background:#336699;"));
        body->setGeometry(popup.rect());
        popup.show();
        // The clip takes the popup's size; polled because this may happen after show() returns.
        QTRY_VERIFY(clip->geometry() == popup.rect());
        // Runs the queued events, so the clip is back above the body, which was added after it.
        QTest::qWait(0);
        QImage image(popup.size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        popup.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        QCOMPARE(image.pixelColor(0, 0).alpha(), 0);
        // The last pixel of a 120 × 80 image, the corner opposite to (0, 0).
        QCOMPARE(image.pixelColor(119, 79).alpha(), 0);
        QCOMPARE(image.pixelColor(60, 40), QColor(0x33, 0x66, 0x99));
        // Close to the top edge but in its middle: the clip clears the corners, not a strip along
        // the edge.
        QCOMPARE(image.pixelColor(60, 1), QColor(0x33, 0x66, 0x99));
    }

    void firstClipKeepsItsRadius()
    {
        QWidget popup;
        roundPopup(&popup, 24);
        QWidget* first = cornerClip(&popup);
        roundPopup(&popup, 8);
        QCOMPARE(popup.findChildren<QWidget*>(QStringLiteral("roundedPopupCorners")).size(), 1);
        // The same pointer shows that the second call, with radius 8, did not replace the first
        // clip.
        QCOMPARE(cornerClip(&popup), first);
    }

    void laterChildrenStayBelowTheClip()
    {
        QWidget popup;
        popup.resize(100, 60);
        roundPopup(&popup, 20);
        popup.show();
        auto* late = new QLabel(QStringLiteral("late"), &popup);
        // A child added to a visible parent stays hidden until shown explicitly.
        late->show();
        // The order of children() is the stacking order with the last on top, so for a moment the
        // new label covers the clip.
        QCOMPARE(popup.children().last(), late);
        QTRY_COMPARE(popup.children().last(), cornerClip(&popup));
    }

    void menus()
    {
        // Made before the installation, to show that menus already in existence are prepared as
        // well. It has no parent, so the test deletes it.
        auto* early = new QMenu;
        installRoundedMenus();
        installRoundedMenus();
        QCOMPARE(qApp->findChildren<QObject*>(QStringLiteral("zoraviRoundedMenus"), Qt::FindDirectChildrenOnly).size(), 1);
        QVERIFY(early->property("roundedMenuPrepared").toBool());
        QVERIFY(early->windowFlags().testFlag(Qt::FramelessWindowHint));
        // Menus get the flags and the translucent background but no clip widget.
        QVERIFY(!cornerClip(early));

        QMenu later;
        later.addAction(QStringLiteral("一"));
        // Polishes the menu without showing it, which is enough for a menu made after the
        // installation to be prepared.
        later.ensurePolished();
        QVERIFY(later.property("roundedMenuPrepared").toBool());
        QVERIFY(later.testAttribute(Qt::WA_TranslucentBackground));
        QVERIFY(!cornerClip(&later));

        // The menu owns the effect; it should be gone once the menu has popped up.
        later.setGraphicsEffect(new QGraphicsDropShadowEffect);
        later.popup(QPoint(10, 10));
        QTRY_VERIFY(!later.graphicsEffect());
        later.close();
        delete early;
    }

    void hitTestDecision()
    {
        QWidget window;
        auto* child = new QWidget(&window);
        QVERIFY(!passesHitTestThrough(child));
        child->setAttribute(Qt::WA_TransparentForMouseEvents);
        QVERIFY(passesHitTestThrough(child));
        window.setAttribute(Qt::WA_TransparentForMouseEvents);
        // The attribute lets the mouse through for a child, but not for a top-level window.
        QVERIFY(!passesHitTestThrough(&window));
        QVERIFY(!passesHitTestThrough(nullptr));
        installPassiveInputGuard();
        // A second installation must not add another guard; the count below stays 1.
        installPassiveInputGuard();
        QCOMPARE(qApp->findChildren<QObject*>(QStringLiteral("passiveInputGuard"), Qt::FindDirectChildrenOnly).size(), 1);
    }
};

ZORAVI_TEST_MAIN(RoundedPopupTest)
#include "tst_rounded_popup.moc"
