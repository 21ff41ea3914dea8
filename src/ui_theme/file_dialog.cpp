#include "ui_theme/file_dialog.h"

#include "ui_theme/controller.h"
#include "ui_theme/style_sheets.h"

#include <QDateTime>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QGuiApplication>
#include <QHeaderView>
#include <QIdentityProxyModel>
#include <QLocale>
#include <QPointer>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollBar>
#include <QStandardPaths>
#include <QStyle>
#include <QTreeView>

#include <algorithm>
#include <cmath>

namespace zoravi::ui_theme {
namespace {

// Column headers take the application style sheet's rule, as every table of the program does.
const char* const fileDialogSheet =
    "QListView, QTreeView { background:@control; color:@text; border:1px solid @border; border-radius:8px; "
    "selection-background-color:@selection; selection-color:@text; }"
    "QFileDialog QToolButton { padding:3px; border-radius:8px; min-width:26px; min-height:26px; }"
    "QFileDialog QToolButton:disabled, QFileDialog QPushButton:disabled { color:@muted; }"
    "QFileDialog QMenu::item:disabled { color:@muted; background:transparent; }"
    "QScrollBar:horizontal { background:transparent; height:10px; margin:0; }"
    "QScrollBar::handle:horizontal { background:@scrollThumb; border-radius:5px; min-width:30px; }"
    "QScrollBar::add-line:horizontal, QScrollBar::sub-line:horizontal { width:0; }"
    "QSplitter::handle { background:transparent; }";

QString lastFolder;

const QString dateFormat = QStringLiteral("yyyy/M/d HH:mm");

// QFileSystemModel writes its size, type and date columns in the process's locale (often "C": "16 Dec 2026",
// "Folder", "PNG image"); the dialog shows them in Chinese.
class ChineseColumns : public QIdentityProxyModel {
public:
    using QIdentityProxyModel::QIdentityProxyModel;

    QVariant data(const QModelIndex& index, int role) const override
    {
        const int column = index.column();
        auto* files = qobject_cast<QFileSystemModel*>(sourceModel());
        if (role != Qt::DisplayRole || column < 1 || column > 3 || !files)
            return QIdentityProxyModel::data(index, role);
        const QFileInfo info = files->fileInfo(mapToSource(index));
        const bool folder = info.isDir();
        switch (column) {
        case 1:
            return folder ? QString() : chinese.formattedDataSize(info.size());
        case 2:
            if (folder)
                return info.isRoot() ? QStringLiteral("磁盘") : QStringLiteral("文件夹");
            return info.suffix().isEmpty() ? QStringLiteral("文件") : info.suffix().toUpper() + QStringLiteral(" 文件");
        default:
            return chinese.toString(info.lastModified(), dateFormat);
        }
    }

private:
    const QLocale chinese { QLocale::Chinese, QLocale::China };
};

// QFileDialog sizes the detail columns once, when it builds its widgets, for English samples ("128.88 GB") in the
// font the dialog has then, without the cells' margins. The style sheet's font reaches the view only when it is
// polished, and the Chinese texts are other texts: the size and date columns clipped ("45.…MiB"). They are sized
// again, in the view's font, whenever that font is settled or changes; never made narrower than the user left them.
// Qt's default dialog is narrower than the widened columns, which pushed the dates out of sight: when the dialog
// shows, it grows (within its screen) until every column is in view.
class DetailColumnWidths : public QObject {
public:
    explicit DetailColumnWidths(QFileDialog* dialog)
        : QObject(dialog)
    {
        dialog->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        const QEvent::Type type = event->type();
        if (type != QEvent::Show && type != QEvent::FontChange && type != QEvent::StyleChange)
            return false;
        auto* view = qobject_cast<QTreeView*>(watched);
        if (!view && watched == parent() && !m_view) {
            m_view = parent()->findChild<QTreeView*>(QStringLiteral("treeView"));
            if (m_view)
                m_view->installEventFilter(this);
            view = m_view;
        }
        if (view && view == m_view)
            fit(view);
        if (type == QEvent::Show && watched == parent() && m_view) {
            fit(m_view);
            showAllColumns(static_cast<QWidget*>(parent()), m_view);
        }
        return false;
    }

private:
    // The widest text each column can show: every digit the widest one of the view's font.
    static void fit(QTreeView* view)
    {
        const QFontMetrics metrics(view->font());
        QChar widestDigit = u'0';
        for (char16_t digit = u'1'; digit <= u'9'; ++digit) {
            if (metrics.horizontalAdvance(QChar(digit)) > metrics.horizontalAdvance(widestDigit))
                widestDigit = QChar(digit);
        }
        static const QRegularExpression digits(QStringLiteral("\\d"));
        const auto widest = [&](const QStringList& samples) {
            int width = 0;
            for (QString sample : samples)
                width = std::max(width, metrics.horizontalAdvance(sample.replace(digits, QString(widestDigit))));
            return width;
        };
        QStringList sizes;
        for (qint64 unit = 1; unit <= (qint64(1) << 40); unit <<= 10)
            sizes << chinese().formattedDataSize(unit * 1023 + unit * 99 / 100);
        const QStringList dates { chinese().toString(QDateTime(QDate(2026, 12, 28), QTime(20, 58)), dateFormat) };
        const int margins = 2 * (view->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view) + 1);
        QHeaderView* header = view->header();
        for (const auto& [column, width] : { std::pair { 1, widest(sizes) }, std::pair { 3, widest(dates) } }) {
            if (header->sectionSize(column) < width + margins)
                header->resizeSection(column, width + margins);
        }
    }

    // Only the size: this runs before QDialog places itself, so Qt still centres the grown dialog over its parent.
    static void showAllColumns(QWidget* dialog, QTreeView* view)
    {
        if (!view->isVisibleTo(dialog))
            return;
        const int needed = view->header()->length() + 2 * view->frameWidth() + view->verticalScrollBar()->sizeHint().width();
        const int missing = needed - view->width();
        if (missing <= 0)
            return;
        const int width = std::min(dialog->width() + missing, dialog->screen()->availableGeometry().width());
        if (width > dialog->width())
            dialog->resize(width, dialog->height());
    }

    static const QLocale& chinese()
    {
        static const QLocale locale(QLocale::Chinese, QLocale::China);
        return locale;
    }

    QPointer<QTreeView> m_view;
};

// The folder itself, or the folder a file (existing or not) would be in; empty for a relative path, which would
// mean the process's working directory.
QString existingFolderOf(const QString& path)
{
    const QFileInfo info(path);
    if (path.isEmpty() || info.isRelative())
        return QString();
    if (info.isDir())
        return info.absoluteFilePath();
    const QFileInfo parent(info.absolutePath());
    return parent.isDir() ? parent.absoluteFilePath() : QString();
}

}  // namespace

void dressFileDialog(QFileDialog* dialog)
{
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setLocale(QLocale(QLocale::Chinese, QLocale::China));
    dialog->setProxyModel(new ChineseColumns(dialog));
    new DetailColumnWidths(dialog);
    installThemeHook(dialog, [dialog] {
        dialog->setStyleSheet(applyThemeTokens(QString::fromLatin1(fileDialogSheet), colors()));
    });
    QObject::connect(dialog, &QDialog::accepted, dialog, [dialog] {
        const QString folder = existingFolderOf(dialog->selectedFiles().value(0));
        if (!folder.isEmpty())
            lastFolder = folder;
    });
}

QSize dialogSizeForScreen(const QSize& designed, const QWidget* near)
{
    const QScreen* screen = near ? near->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return designed;
    const QRect available = screen->availableGeometry();
    const double scale = std::min(available.width() / 1920.0, available.height() / 1080.0);
    if (scale <= 1)
        return designed;
    return QSize(std::min(int(std::lround(designed.width() * scale)), available.width()),
                 std::min(int(std::lround(designed.height() * scale)), available.height()));
}

QString fileDialogStart(const QString& wanted)
{
    if (const QString folder = existingFolderOf(wanted); !folder.isEmpty())
        return folder;
    for (const QString& folder : { lastFolder, QStandardPaths::writableLocation(QStandardPaths::PicturesLocation) }) {
        if (!folder.isEmpty() && QFileInfo(folder).isDir())
            return QFileInfo(folder).absoluteFilePath();
    }
    return QDir::homePath();
}

namespace {

QStringList runDialog(QWidget* parent, const QString& title, const QString& start, const QString& filter,
                      QFileDialog::AcceptMode mode, QFileDialog::FileMode fileMode, QFileDialog::Options options)
{
    QPointer<QFileDialog> dialog = new QFileDialog(parent, title);
    dialog->setOptions(options);
    dressFileDialog(dialog);
    dialog->setAcceptMode(mode);
    dialog->setFileMode(fileMode);
    if (!filter.isEmpty())
        dialog->setNameFilters(filter.split(QStringLiteral(";;")));
    const QFileInfo proposed(start);
    const bool named = mode == QFileDialog::AcceptSave && !start.isEmpty() && !proposed.isDir();
    dialog->setDirectory(fileDialogStart(named && proposed.fileName() == start ? QString() : start));
    if (named)
        dialog->selectFile(proposed.fileName());
    const QSize designed = dialog->sizeHint();
    if (const QSize size = dialogSizeForScreen(designed, parent ? parent : dialog.data()); size != designed)
        dialog->resize(size);
    const bool accepted = dialog->exec() == QDialog::Accepted;
    // The parent may have been closed (and the dialog deleted with it) while the dialog ran.
    if (!dialog)
        return {};
    const QStringList chosen = accepted ? dialog->selectedFiles() : QStringList();
    delete dialog;
    return chosen;
}

}  // namespace

QString openFileName(QWidget* parent, const QString& title, const QString& filter, const QString& start)
{
    return runDialog(parent, title, start, filter, QFileDialog::AcceptOpen, QFileDialog::ExistingFile, {}).value(0);
}

QStringList openFileNames(QWidget* parent, const QString& title, const QString& filter, const QString& start)
{
    return runDialog(parent, title, start, filter, QFileDialog::AcceptOpen, QFileDialog::ExistingFiles, {});
}

QString saveFileName(QWidget* parent, const QString& title, const QString& proposed, const QString& filter,
                     QFileDialog::Options options)
{
    return runDialog(parent, title, proposed, filter, QFileDialog::AcceptSave, QFileDialog::AnyFile, options)
        .value(0);
}

QString existingFolder(QWidget* parent, const QString& title, const QString& start)
{
    return runDialog(parent, title, start, QString(), QFileDialog::AcceptOpen, QFileDialog::Directory,
                     QFileDialog::ShowDirsOnly)
        .value(0);
}

}  // namespace zoravi::ui_theme
