/*
 * Drives a live breadcrumb with real mouse, wheel and key events and checks where its segments
 * lie, which paths it requests, how it scrolls and which segment is highlighted. Row shows the
 * widget, records its directoryRequested signals and recomputes the segment rectangles from the
 * font in use, so the tests can click and sample pixels without fixed text widths. Rows 120 px
 * wide make a long path overflow and scroll. Results that may arrive on a later turn of the event
 * loop are polled with the QTRY macros.
 */
#include "gallery/folder_breadcrumb.h"
#include "support/test_main.h"
#include "ui_theme/theme.h"

#include <QApplication>
#include <QDir>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QWheelEvent>

using namespace zoravi;

namespace {

struct Row {
    FolderBreadcrumb breadcrumb;
    QWidget* segments = nullptr;
    // Declared after the breadcrumb: members are built in order and destroyed in reverse, so the
    // spy connects to a finished widget and goes away before it.
    QSignalSpy requested { &breadcrumb, &FolderBreadcrumb::directoryRequested };

    explicit Row(int width = 800)
    {
        breadcrumb.resize(width, 36);
        breadcrumb.show();
        QVERIFY(QTest::qWaitForWindowExposed(&breadcrumb, zoravi::test::HangGuardMs));
        // The scroll area keeps ownership of this widget. If the window is not exposed in time,
        // QVERIFY returns from the constructor before this line and the pointer stays null.
        segments = breadcrumb.widget();
    }

    // Where the segments of these labels lie: label width + 10 each, a 10 px separator cell after every label
    // that is followed by another and does not end with the separator itself.
    QList<QRect> expectedRects(const QStringList& labels) const
    {
        // With label widths of 8, 40 and 20 px for "/", "home" and "me", the segments start at 0,
        // 18 and 78: the root takes 18 px with no separator cell after it, and "home" takes 50 px
        // plus a 10 px cell.
        QList<QRect> rects;
        int x = 0;
        for (qsizetype i = 0; i < labels.size(); ++i) {
            const int w = segments->fontMetrics().horizontalAdvance(labels.at(i));
            rects.append(QRect(x, 1, w + 10, 26));
            x += w + 10;
            if (i + 1 < labels.size() && !labels.at(i).endsWith('/'))
                x += 10;
        }
        return rects;
    }

    QString clickedPath(const QPoint& at)
    {
        // The signal is emitted while the click is delivered, so the count before and after shows
        // whether this click requested anything. An empty result means it did not; an older
        // request is not mistaken for a new one.
        const qsizetype before = requested.size();
        QTest::mouseClick(segments, Qt::LeftButton, Qt::NoModifier, at);
        return requested.size() > before ? requested.last().at(0).toString() : QString();
    }

    QScrollBar* bar() const { return breadcrumb.horizontalScrollBar(); }
};

// A wheel turned over the row reaches the breadcrumb through its viewport (a sent event would not propagate).
void wheel(FolderBreadcrumb* breadcrumb, const QPoint& pixelDelta, const QPoint& angleDelta)
{
    QWidget* target = breadcrumb->viewport();
    QWheelEvent event(QPointF(5, 5), target->mapToGlobal(QPointF(5, 5)), pixelDelta, angleDelta, Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(target, &event);
}

}  // namespace

class TestFolderBreadcrumb : public QObject {
    Q_OBJECT

private slots:
    void construction()
    {
        FolderBreadcrumb breadcrumb;
        QCOMPARE(breadcrumb.objectName(), QStringLiteral("folderBreadcrumb"));
        QCOMPARE(breadcrumb.frameShape(), QFrame::NoFrame);
        QCOMPARE(breadcrumb.horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        QCOMPARE(breadcrumb.verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        QCOMPARE(breadcrumb.minimumHeight(), 28);
        QCOMPARE(breadcrumb.maximumHeight(), 42);
        QWidget* segments = breadcrumb.widget();
        QCOMPARE(segments->objectName(), QStringLiteral("folderBreadcrumbSegments"));
        QCOMPARE(segments->accessibleName(), QStringLiteral("当前文件夹路径"));
        QCOMPARE(segments->focusPolicy(), Qt::StrongFocus);
        QVERIFY(segments->hasMouseTracking());
        QCOMPARE(segments->size(), QSize(1, 28));  // no path, no segments
    }

    void oneSegmentPerAncestor()
    {
        Row row;
        row.breadcrumb.setPath("/home/me/Pictures");
        const QList<QRect> rects = row.expectedRects({ "/", "home", "me", "Pictures" });
        // QRect::right() is the last pixel inside the rectangle, one less than left plus width,
        // hence the + 1 for the total width.
        QCOMPARE(row.segments->size(), QSize(rects.last().right() + 1, 28));
        // The root's label ends with the separator: the next segment starts right after it.
        QCOMPARE(rects.at(1).left(), rects.at(0).right() + 1);
        // One pixel to step past the last column of "home" and ten for the separator cell make 11.
        QCOMPARE(rects.at(2).left(), rects.at(1).right() + 11);
        const QStringList expected { "/", "/home", "/home/me", "/home/me/Pictures" };
        for (qsizetype i = 0; i < rects.size(); ++i)
            QCOMPARE(row.clickedPath(rects.at(i).center()), expected.at(i));
        // Separator cells and the space beyond the row activate nothing; nor does a right click.
        QCOMPARE(row.clickedPath(QPoint(rects.at(1).right() + 5, 14)), QString());
        QTest::mouseClick(row.segments, Qt::RightButton, Qt::NoModifier, rects.at(1).center());
        // The four requests come from the loop over the segments, so neither the separator cell
        // nor the right click added one.
        QCOMPARE(row.requested.size(), 4);
        QCOMPARE(row.breadcrumb.toolTip(), QStringLiteral("/home/me/Pictures"));
    }

    void relativeAndRepeatedPaths()
    {
        Row row(120);
        row.breadcrumb.setPath("some/relative");
        // A relative path is resolved against the process's current directory before it is stored.
        QCOMPARE(row.breadcrumb.path(), QDir::current().absoluteFilePath("some/relative"));

        row.breadcrumb.setPath("/a-rather-long-folder-name/with-another-long-name/and-a-third-one");
        QVERIFY(row.bar()->maximum() > 0);
        QTRY_COMPARE(row.bar()->value(), row.bar()->maximum());  // the shown folder is in view

        // Moving the bar away from the end first makes a repeated scroll visible, and the short
        // wait gives a deferred one time to happen.
        row.bar()->setValue(0);
        row.breadcrumb.setPath("/a-rather-long-folder-name/with-another-long-name/and-a-third-one");
        QTest::qWait(20);
        QCOMPARE(row.bar()->value(), 0);  // the same path is neither laid out nor scrolled again

        // An empty path takes the widget back to the size it has before any path is set.
        row.breadcrumb.setPath(QString());
        QCOMPARE(row.segments->size(), QSize(1, 28));
    }

    void wheelScrollsSideways()
    {
        Row row(120);
        row.breadcrumb.setPath("/a-rather-long-folder-name/with-another-long-name/and-a-third-one");
        QTRY_COMPARE(row.bar()->value(), row.bar()->maximum());
        row.bar()->setValue(0);
        // One notch down of 120 units moves the row 40 px to the right, a third of the angle.
        wheel(&row.breadcrumb, QPoint(), QPoint(0, -120));
        QCOMPARE(row.bar()->value(), 40);
        // The 7 px are applied unscaled and with the opposite sign, 40 - 7 = 33; the notch would
        // have given 73.
        wheel(&row.breadcrumb, QPoint(0, 7), QPoint(0, -120));  // pixel deltas come first
        QCOMPARE(row.bar()->value(), 33);
        // A horizontal angle of 60 gives 60 / 3 = 20 px to the left, 33 - 20 = 13.
        wheel(&row.breadcrumb, QPoint(), QPoint(60, -120));  // a horizontal angle before a vertical one
        QCOMPARE(row.bar()->value(), 13);

        Row wide(800);
        wide.breadcrumb.setPath("/short");
        QCOMPARE(wide.bar()->maximum(), 0);
        wheel(&wide.breadcrumb, QPoint(), QPoint(0, -120));
        QCOMPARE(wide.bar()->value(), 0);
    }

    void keyboard()
    {
        Row row(120);
        row.breadcrumb.setPath("/a-rather-long-folder-name/with-another-long-name/and-a-third-one");
        QTRY_COMPARE(row.bar()->value(), row.bar()->maximum());
        // Dropping the focus first makes the next call a real change of focus, even if the widget
        // already had it.
        row.segments->clearFocus();
        row.segments->setFocus();  // focus comes in on the shown folder
        QTRY_VERIFY(row.segments->hasFocus());
        QTest::keyClick(row.segments, Qt::Key_Right);  // already on the last segment
        QTest::keyClick(row.segments, Qt::Key_Return);
        QCOMPARE(row.requested.last().at(0).toString(),
                 QStringLiteral("/a-rather-long-folder-name/with-another-long-name/and-a-third-one"));
        // Three steps lead from the last of the four segments to the root; the two further presses
        // must leave the focus there.
        for (int i = 0; i < 5; ++i)
            QTest::keyClick(row.segments, Qt::Key_Left);  // stops on the root
        QCOMPARE(row.bar()->value(), 0);  // the focused segment was scrolled into view
        QTest::keyClick(row.segments, Qt::Key_Right);
        QTest::keyClick(row.segments, Qt::Key_Space);
        QCOMPARE(row.requested.last().at(0).toString(), QStringLiteral("/a-rather-long-folder-name"));
        QCOMPARE(row.requested.size(), 2);
    }

    void hoverAndFocusAreHighlighted()
    {
        Row row;
        row.breadcrumb.setPath("/home/me");
        const QList<QRect> rects = row.expectedRects({ "/", "home", "me" });
        const QString hover = QColor::fromString(ui_theme::colors().hover).name(QColor::HexArgb);
        auto background = [&](int segment) {
            const QImage shot = row.segments->grab().toImage();
            // Samples 2 px inside the segment's left edge, beside the text, so the background is
            // read. The grab is in device pixels, so the logical point is scaled by the pixel
            // ratio.
            return shot.pixelColor(QPoint(rects.at(segment).left() + 2, 14) * shot.devicePixelRatio())
                .name(QColor::HexArgb);
        };
        QVERIFY(background(1) != hover);
        QTest::mouseMove(row.segments, rects.at(1).center());
        QTRY_COMPARE(background(1), hover);
        QCOMPARE(row.segments->cursor().shape(), Qt::PointingHandCursor);
        // Five pixels past the segment lies the separator cell, which has neither highlight nor
        // hand cursor.
        QTest::mouseMove(row.segments, QPoint(rects.at(1).right() + 5, 14));
        QTRY_VERIFY(background(1) != hover);
        QCOMPARE(row.segments->cursor().shape(), Qt::ArrowCursor);

        row.segments->clearFocus();
        QVERIFY(background(2) != hover);
        row.segments->setFocus();
        QTRY_COMPARE(background(2), hover);  // focus starts on the shown folder
        QVERIFY(background(1) != hover);
    }

    void fontChangeLaysOutAgain()
    {
        Row row;
        row.breadcrumb.setPath("/home/me/Pictures");
        const int before = row.segments->width();
        row.segments->setStyleSheet("font-size: 30px;");  // the way the header sets its font
        QVERIFY(row.segments->width() > before);
        // The font metrics are read again here, so the expected rectangles already follow the
        // larger font.
        const QList<QRect> rects = row.expectedRects({ "/", "home", "me", "Pictures" });
        QCOMPARE(row.segments->width(), rects.last().right() + 1);
    }
};

// The .moc include has to follow the class, because a Q_OBJECT class declared in a source file
// gets its meta-object code from there.
ZORAVI_TEST_MAIN(TestFolderBreadcrumb)
#include "tst_folder_breadcrumb.moc"
