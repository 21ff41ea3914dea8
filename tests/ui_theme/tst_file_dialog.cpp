// The dressed file dialog's detail columns under the program's own font: sizes and dates shown whole.
#include "platform/cjk_font.h"
#include "support/modal_user.h"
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
#include <QSettings>
#include <QStandardPaths>
#include <QStyle>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeView>

using namespace zoravi;

class FileDialogTest : public QObject {
    Q_OBJECT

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
        owner.setGeometry(60, 40, 680, 520);
        owner.show();
        QVERIFY(QTest::qWaitForWindowExposed(&owner));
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
};

ZORAVI_TEST_MAIN(FileDialogTest)
#include "tst_file_dialog.moc"
