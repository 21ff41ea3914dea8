// The path field: a click into it selects the whole path, a drag selects by hand, a click into the focused field
// places the cursor, and tabbing in selects everything.
#include "app/path_line_edit.h"
#include "support/test_main.h"

#include <QApplication>
#include <QStyleHints>
#include <QTest>
#include <QVBoxLayout>

using namespace zoravi;

class PathLineEditTest : public QObject {
    Q_OBJECT

private:
    struct Window {
        QWidget window;
        QLineEdit* other = new QLineEdit(&window);
        PathLineEdit* path = new PathLineEdit(QStringLiteral("/home/user/pictures/spring"), &window);

        Window()
        {
            auto* layout = new QVBoxLayout(&window);
            layout->addWidget(other);
            layout->addWidget(path);
            path->setMinimumWidth(300);
            window.show();
            window.activateWindow();
        }

        // A point inside the text, well away from its ends.
        QPoint inText() const { return QPoint(path->width() / 4, path->height() / 2); }
    };

private slots:
    void clickSelectsThePath()
    {
        Window w;
        QVERIFY(QTest::qWaitForWindowActive(&w.window, zoravi::test::HangGuardMs));
        w.other->setFocus();
        QTest::mouseClick(w.path, Qt::LeftButton, Qt::NoModifier, w.inText());
        QVERIFY(w.path->hasFocus());
        QCOMPARE(w.path->selectedText(), w.path->text());

        // The field has focus now: a second click only places the cursor.
        QTest::mouseClick(w.path, Qt::LeftButton, Qt::NoModifier, w.inText());
        QVERIFY(!w.path->hasSelectedText());

        // With a modifier the first click does not select either.
        w.other->setFocus();
        QTest::mouseClick(w.path, Qt::LeftButton, Qt::ShiftModifier, w.inText());
        QVERIFY(w.path->selectedText() != w.path->text());
    }

    void dragSelectsByHand()
    {
        Window w;
        QVERIFY(QTest::qWaitForWindowActive(&w.window, zoravi::test::HangGuardMs));
        w.other->setFocus();
        const QPoint start = w.inText();
        const QPoint end = start + QPoint(QApplication::startDragDistance() + 30, 0);
        QTest::mousePress(w.path, Qt::LeftButton, Qt::NoModifier, start);
        QTest::mouseMove(w.path, end);
        QTest::mouseRelease(w.path, Qt::LeftButton, Qt::NoModifier, end);
        QVERIFY(w.path->hasSelectedText());
        QVERIFY(w.path->selectedText() != w.path->text());
    }

    void tabSelectsThePath()
    {
        Window w;
        QVERIFY(QTest::qWaitForWindowActive(&w.window, zoravi::test::HangGuardMs));
        w.other->setFocus();
        w.path->setFocus(Qt::TabFocusReason);
        QCOMPARE(w.path->selectedText(), w.path->text());
        w.path->deselect();
        w.other->setFocus();
        w.path->setFocus(Qt::ShortcutFocusReason);
        QCOMPARE(w.path->selectedText(), w.path->text());
    }
};

ZORAVI_TEST_MAIN(PathLineEditTest)
#include "tst_path_line_edit.moc"
