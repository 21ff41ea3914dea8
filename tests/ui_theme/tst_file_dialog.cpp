// The dressed file dialog's detail columns under the program's own font: sizes and dates shown whole; on a large
// screen the dialog grows with it.
#include "platform/cjk_font.h"
#include "support/modal_user.h"
#include "support/offscreen_screen.h"
#include "support/test_main.h"
#include "support/theme_settings.h"
#include "ui_theme/file_dialog.h"
#include "ui_theme/theme.h"

#include <QApplication>
#include <QDateTime>
#include <QFile>
#include <QFileDialog>
#include <QFontDatabase>
#include <QHeaderView>
#include <QScopeGuard>
#include <QScreen>
#include <QSettings>
#include <QStandardPaths>
#include <QStyle>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeView>

using namespace zoravi;

namespace {

constexpr int screenWidth = 3840;
constexpr int screenHeight = 2160;

}  // namespace

class FileDialogTest : public QObject {
    Q_OBJECT

public:
    // A 4K screen, as a designer's: runs before the application is made.
    static void initMain()
    {
        zoravi::test::useOffscreenScreen(QSize(screenWidth, screenHeight), true);
    }

private:
    test::ThemeSettingsScope theme { ui_theme::Light };
    // QFileDialog keeps its column widths in the user's QtProject settings; a test starts as a fresh user.
    QTemporaryDir config;

private slots:
    void initTestCase()
    {
        // As the program starts: the style sheet's Windows family stands for Debian's CJK font.
        QVERIFY(QFontDatabase::families().contains(QStringLiteral("Noto Sans CJK SC")));
        platform::installCjkFontSubstitutes();
        QVERIFY(config.isValid());
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, config.path());
    }

    void cleanupTestCase()
    {
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                           QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation));
    }

    // Every size and date of the detail view fits its cell, margins included: no "45.…MiB"; and the dialog opens
    // wide enough to show those cells without scrolling sideways, still centred over its window.
    void detailColumnsShowWholeTexts()
    {
        QTemporaryDir root;
        QVERIFY(root.isValid());
        // Sparse files of a print's size; the dates with the widest digits of the day.
        const QList<qint64> sizes { 47'534'080, 1'073'000'000, 1'023'000, 999 };
        const QDateTime when(QDate(2026, 12, 28), QTime(20, 58));
        for (int i = 0; i < sizes.size(); ++i) {
            QFile file(root.filePath(QStringLiteral("图案%1.tif").arg(i)));
            QVERIFY(file.open(QIODevice::WriteOnly));
            QVERIFY(file.resize(sizes.at(i)));
            QVERIFY(file.setFileTime(when, QFileDevice::FileModificationTime));
        }

        QWidget owner;
        owner.setGeometry(1500, 800, 680, 520);
        owner.show();
        QVERIFY(QTest::qWaitForWindowExposed(&owner, zoravi::test::HangGuardMs));
        test::ModalUser user;
        QStringList clipped;
        int checked = 0;
        user.then([&](QWidget* modal) {
            auto* dialog = qobject_cast<QFileDialog*>(modal);
            QVERIFY(dialog);
            const auto close = qScopeGuard([dialog] { dialog->reject(); });
            dialog->setViewMode(QFileDialog::Detail);
            auto* view = dialog->findChild<QTreeView*>(QStringLiteral("treeView"));
            QVERIFY(view);
            QTRY_VERIFY(view->isVisible());
            QTRY_COMPARE(view->model()->rowCount(view->rootIndex()), int(sizes.size()));
            QCOMPARE(view->font().family(), QStringLiteral("Microsoft YaHei"));
            QCOMPARE(QFontInfo(view->font()).family(), QStringLiteral("Noto Sans CJK SC"));
            const QFontMetrics metrics(view->font());
            const int margin = view->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view) + 1;
            for (int row = 0; row < sizes.size(); ++row) {
                for (int column : { 1, 3 }) {
                    const QModelIndex cell = view->model()->index(row, column, view->rootIndex());
                    const QString text = cell.data().toString();
                    QVERIFY(!text.isEmpty());
                    const int needed = metrics.horizontalAdvance(text) + 2 * margin;
                    const int shown = view->visualRect(cell).width();
                    if (shown < needed)
                        clipped << QStringLiteral("%1 (%2 < %3)").arg(text).arg(shown).arg(needed);
                    if (!view->viewport()->rect().contains(view->visualRect(cell)))
                        clipped << QStringLiteral("%1 (outside the view)").arg(text);
                    ++checked;
                }
            }
            const QPoint offCentre = dialog->frameGeometry().center() - owner.frameGeometry().center();
            QVERIFY2(offCentre.manhattanLength() <= 2, qPrintable(QStringLiteral("dialog off its window's centre by %1, %2")
                                                                      .arg(offCentre.x()).arg(offCentre.y())));
        });
        QVERIFY(ui_theme::openFileName(&owner, QStringLiteral("选择图片"), QString(), root.path()).isEmpty());
        QCOMPARE(user.pendingHandlers(), 0);
        QCOMPARE(checked, 2 * int(sizes.size()));
        QVERIFY2(clipped.isEmpty(), qPrintable(clipped.join(QStringLiteral(", "))));
    }

    // The dialog takes about the share of a 4K screen it takes of a 1920 × 1080 one, as the main window does, instead
    // of keeping the size made for the smaller screen.
    void dialogsGrowWithTheScreen()
    {
        QCOMPARE(QGuiApplication::primaryScreen()->availableGeometry().size(), QSize(screenWidth, screenHeight));
        QWidget owner;
        owner.setGeometry(1000, 600, 1600, 1000);
        owner.show();
        QVERIFY(QTest::qWaitForWindowExposed(&owner, zoravi::test::HangGuardMs));
        test::ModalUser user;
        QSize shown;
        user.then([&](QWidget* modal) {
            shown = modal->size();
            qobject_cast<QDialog*>(modal)->reject();
        });
        QVERIFY(ui_theme::saveFileName(&owner, QStringLiteral("保存图片"), QStringLiteral("图案.png"), QString())
                    .isEmpty());
        QCOMPARE(user.pendingHandlers(), 0);
        // Its own size is about 720 × 445, three tenths of a 1920 × 1080 screen's width and four of its height.
        QVERIFY2(shown.width() >= screenWidth * 3 / 10 && shown.height() >= screenHeight * 35 / 100,
                 qPrintable(QStringLiteral("%1 × %2").arg(shown.width()).arg(shown.height())));

        // Twice the design on a screen twice as large, never past the screen.
        QCOMPARE(ui_theme::dialogSizeForScreen(QSize(3000, 1500), &owner), QSize(screenWidth, screenHeight));
        QCOMPARE(ui_theme::dialogSizeForScreen(QSize(840, 560), &owner), QSize(1680, 1120));
    }
};

ZORAVI_TEST_MAIN(FileDialogTest)
#include "tst_file_dialog.moc"
