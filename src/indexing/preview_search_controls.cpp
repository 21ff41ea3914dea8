/*
 * Shows the state of a FixedDriveIndex in a search row and in a settings dialog, and hands the
 * mode picked there back to it. The row's field is enabled by availability, and its placeholder is
 * chosen from the phase and availability together. The index's signals drive all later updates;
 * the first state is read from it directly, both in the constructor and when a dialog is built.
 * The latest status text is kept here, so that a dialog opened later has one to start with. The
 * dialog exists only while it is open, and its connections to the index end with it.
 */
#include "indexing/preview_search_controls.h"

#include "indexing/fixed_drive_index.h"
#include "ui_theme/controller.h"
#include "ui_theme/theme.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

namespace zoravi {

namespace {

// The places are filled in showSettings, in the order panel, text, border, control, accent border,
// muted; a place added here needs its colour at the same position there. The text is read as
// Latin-1, so it must stay ASCII. The last rule matches the indexHelp property that addModeGroup
// sets on its help label.
const char* const dialogStyle =
    "QDialog { background: %1; color: %2; }QLabel, QRadioButton, QGroupBox { color: %2; }QGroupBox { border: 1px solid "
    "%3; border-radius: 8px; margin-top: 10px; padding: 14px 12px 12px; }QGroupBox::title { subcontrol-origin: margin; "
    "left: 12px; padding: 0 5px; }QRadioButton { spacing: 8px; padding: 3px 0; }QRadioButton::indicator { width: 14px; "
    "height: 14px; border: 1px solid %3; border-radius: 8px; background: %4; }QRadioButton::indicator:checked { "
    "background: %5; border-color: %5; }QPushButton { background: %4; color: %2; border: 1px solid %3; border-radius: "
    "8px; padding: 6px 18px; }QPushButton:hover { border-color: %5; }QProgressBar { border: 1px solid %3; "
    "border-radius: 6px; background: %4; min-height: 12px; max-height: 12px; }QProgressBar::chunk { background: %5; "
    "border-radius: 5px; }QLabel[indexHelp=true] { color: %6; }";

// Turns a phase number into the line above the progress bar. The mode matters only in phase 4,
// where 0 gives the slow wording and any other value the full-speed one; an unknown phase gives an
// empty text, which leaves that line blank.
QString phaseText(int phase, int mode)
{
    switch (phase) {
    case 0: return QStringLiteral("已停止扫描");
    case 1: return QStringLiteral("正在准备后台索引");
    case 2: return QStringLiteral("正在读取已有索引");
    case 3: return QStringLiteral("已载入保存的索引，可直接搜索");
    case 4: return mode == 0 ? QStringLiteral("正在慢速索引") : QStringLiteral("正在全速索引");
    case 5: return QStringLiteral("扫描目录完毕，正在整理索引");
    case 6: return QStringLiteral("本轮索引完成");
    case 7: return QStringLiteral("正在切换索引模式");
    default: return QString();
    }
}

// "/" and a mount point are shown by their last component; a drive-letter root keeps the Windows wording.
QString rootName(const QString& root)
{
    // Only the second character is tested: "D:/" becomes "D盘".
    if (root.size() > 1 && root.at(1) == QLatin1Char(':'))
        return root.left(1) + QStringLiteral("盘");
    // "/mnt/data" gives "data". The name is empty for "/" and for a path that ends in a slash, and
    // such a root is then shown whole.
    const QString name = QFileInfo(root).fileName();
    return name.isEmpty() ? root : name;
}

}  // namespace

PreviewSearchControls::PreviewSearchControls(FixedDriveIndex* index, QWidget* parent)
    : QWidget(parent)
    , index(index)
{
    // Mode 2 is asked first because a saved index can be available while scanning is off; the text
    // should then say that nothing is scanned, not merely that the index is ready.
    if (index->indexMode() == 2)
        statusText = QStringLiteral("不扫描；已有索引可继续搜索");
    else if (index->isAvailable())
        statusText = QStringLiteral("索引已就绪");
    else
        statusText = QStringLiteral("正在准备全盘索引，完成前搜索不可用");
    setObjectName(QStringLiteral("previewSearchControls"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);

    edit = new QLineEdit(this);
    edit->setObjectName(QStringLiteral("previewFilenameSearch"));
    edit->setToolTip(QStringLiteral("按文件名即时匹配本机固定磁盘索引，包含所有文件类型。启用扫描后自动同步文件变更；"
                                    "不扫描时仅使用已有索引。首次需完成索引。"));
    edit->setClearButtonEnabled(true);
    edit->setMinimumWidth(0);
    edit->setFixedHeight(42);
    edit->setStyleSheet(QStringLiteral("QLineEdit { min-height: 28px; }"));
    layout->addWidget(edit, 1);

    auto* settings = new QPushButton(QStringLiteral("设置"), this);
    settings->setObjectName(QStringLiteral("previewSearchSettingsButton"));
    settings->setToolTip(QStringLiteral("搜索与全盘索引设置"));
    // Neither a click nor Tab moves the keyboard focus to this button, so it is not taken from the
    // search field.
    settings->setFocusPolicy(Qt::NoFocus);
    settings->setFixedSize(48, 34);
    settings->setStyleSheet(QStringLiteral("QPushButton { border-radius: 10px; padding: 4px 6px; }"));
    layout->addWidget(settings, 0, Qt::AlignVCenter);

    // The signals below tell only of later changes, so the present state is applied by hand. This
    // needs edit to exist already.
    onAvailabilityChanged(index->isAvailable());
    connect(settings, &QPushButton::clicked, this, &PreviewSearchControls::showSettings);
    connect(index, &FixedDriveIndex::availabilityChanged, this, &PreviewSearchControls::onAvailabilityChanged);
    connect(index, &FixedDriveIndex::progressChanged, this, &PreviewSearchControls::updatePlaceholder);
    connect(index, &FixedDriveIndex::statusChanged, this, [this](const QString& status) { statusText = status; });
}

// Availability also decides the placeholder in phases 0, 3 and 6, so the text is worked out again
// from the index's current progress even though no progress signal came.
void PreviewSearchControls::onAvailabilityChanged(bool available)
{
    edit->setEnabled(available);
    updatePlaceholder(index->progress());
}

// Availability is asked of the index, not taken from the progress, because the same phase needs
// two texts: phase 0 invites a search when an index exists and otherwise says that there is none.
void PreviewSearchControls::updatePlaceholder(const IndexScanProgress& progress)
{
    const bool available = index->isAvailable();
    QString text;
    switch (progress.phase) {
    case 2: text = QStringLiteral("正在读取已有索引..."); break;
    case 0: text = available ? QStringLiteral("搜索全电脑所有文件") : QStringLiteral("已停止扫描，暂无可用索引"); break;
    case 3:
    case 6: text = available ? QStringLiteral("搜索全电脑所有文件") : QStringLiteral("尚无索引，正在准备后台索引"); break;
    // Takes in phases 1, 4, 5 and 7. The indexing text is then shown even if an earlier index can
    // be searched; whether the field accepts input is decided by onAvailabilityChanged alone.
    default: text = QStringLiteral("全盘索引中..."); break;
    }
    edit->setPlaceholderText(text);
}

void PreviewSearchControls::showSettings()
{
    // At most one dialog exists. It deletes itself on closing, which sets the QPointer to null, so
    // the next call builds a new one; a plain pointer would dangle here.
    if (settingsDialog) {
        settingsDialog->raise();
        settingsDialog->activateWindow();
        return;
    }
    auto* dialog = new QDialog(this);
    settingsDialog = dialog;
    dialog->setObjectName(QStringLiteral("previewSearchSettingsDialog"));
    dialog->setWindowTitle(QStringLiteral("搜索设置"));
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // The theme id is read inside the function, not captured, so each run uses the theme in force
    // at that moment.
    ui_theme::installThemeHook(dialog, [dialog] {
        const ui_theme::ThemeColors& colors = ui_theme::colors(ui_theme::currentThemeId);
        dialog->setPalette(ui_theme::palette(ui_theme::currentThemeId));
        dialog->setStyleSheet(QString::fromLatin1(dialogStyle)
                                  .arg(colors.panel, colors.text, colors.border, colors.control, colors.accentBorder,
                                       colors.muted));
    });
    dialog->setMinimumWidth(420);
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(18, 18, 18, 18);
    layout->setSpacing(16);

    // Each part appends to the same layout, so the order of these calls is the order on screen.
    addModeGroup(layout, dialog);
    layout->addWidget(new QLabel(QStringLiteral("当前索引状态"), dialog));
    auto* status = new QLabel(statusText, dialog);
    status->setObjectName(QStringLiteral("previewIndexStatus"));
    status->setWordWrap(true);
    status->setMinimumHeight(48);
    layout->addWidget(status);
    connect(index, &FixedDriveIndex::statusChanged, status, &QLabel::setText);
    addProgressSection(layout, dialog);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, dialog);
    buttons->button(QDialogButtonBox::Close)->setText(QStringLiteral("关闭"));
    // Close has the reject role, so the box emits rejected for it. Closing, rather than just
    // hiding, is what triggers the deletion.
    connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::close);
    layout->addWidget(buttons);
    // Returns at once, so the dialog must live on the heap and the index's signals keep updating
    // it while it is open.
    dialog->open();
}

void PreviewSearchControls::addModeGroup(QBoxLayout* layout, QDialog* dialog)
{
    auto* group = new QGroupBox(QStringLiteral("索引模式"), dialog);
    auto* groupLayout = new QVBoxLayout(group);
    groupLayout->setSpacing(8);
    // The position in this table is the mode number given to and read from the index: 0 slow, 1
    // full speed, 2 no scan. Reordering the rows would change what each button sets.
    const struct {
        const char* label;
        const char* name;
    } modes[] = { { "慢速索引", "previewIndexModeSlow" },
                  { "全速索引", "previewIndexModeFullSpeed" },
                  { "不扫描", "previewIndexModeDisabled" } };
    QList<QRadioButton*> buttons;
    for (const auto& mode : modes) {
        auto* button = new QRadioButton(QString::fromUtf8(mode.label), group);
        button->setObjectName(QString::fromLatin1(mode.name));
        groupLayout->addWidget(button);
        buttons.append(button);
    }
    auto* help = new QLabel(QStringLiteral("慢速索引：单线程、低优先级，减少资源占用。\n全速索引：多线程加快索引，资源占用较高。\n"
                                           "不扫描：停止扫描和自动更新，仍可搜索已有索引。\n默认慢速；选择后自动保存，重启保持。"),
                            group);
    help->setWordWrap(true);
    help->setProperty("indexHelp", true);
    groupLayout->addWidget(help);
    layout->addWidget(group);
    // Done before the toggled connections below, so that opening the dialog does not set the mode
    // again.
    buttons.value(index->indexMode())->setChecked(true);
    for (int mode = 0; mode < buttons.size(); ++mode) {
        // A change of choice toggles two buttons: going from slow to full speed sends false from
        // button 0 and true from button 1. Only the true one sets the mode.
        connect(buttons.at(mode), &QRadioButton::toggled, dialog, [this, mode](bool checked) {
            if (checked)
                index->setIndexMode(mode);
        });
    }
    // The buttons follow the mode in force without setting it again.
    connect(index, &FixedDriveIndex::statusChanged, dialog, [this, buttons] {
        // All are blocked before the first is changed, because checking one button also unchecks
        // its sibling, which would emit toggled as well.
        for (QRadioButton* button : buttons)
            button->blockSignals(true);
        // Qt ignores unchecking the checked button of an exclusive set; it is checking the new one
        // that clears it. From mode 0 to 1, button 0 keeps its mark until the loop reaches button
        // 1.
        for (int mode = 0; mode < buttons.size(); ++mode)
            buttons.at(mode)->setChecked(index->indexMode() == mode);
        for (QRadioButton* button : buttons)
            button->blockSignals(false);
    });
}

void PreviewSearchControls::addProgressSection(QBoxLayout* layout, QDialog* dialog)
{
    auto* phase = new QLabel(dialog);
    phase->setObjectName(QStringLiteral("previewIndexProgressPhase"));
    auto* bar = new QProgressBar(dialog);
    bar->setObjectName(QStringLiteral("previewIndexProgressBar"));
    bar->setTextVisible(false);
    auto* details = new QLabel(dialog);
    details->setObjectName(QStringLiteral("previewIndexProgressDetails"));
    details->setWordWrap(true);
    layout->addWidget(phase);
    layout->addWidget(bar);
    layout->addWidget(details);
    // Fills the widgets at once, as the next progress signal may be long in coming or, with
    // scanning stopped, not come at all.
    showProgress(index->progress(), phase, bar, details);
    connect(index, &FixedDriveIndex::progressChanged, dialog,
            [this, phase, bar, details](const IndexScanProgress& progress) { showProgress(progress, phase, bar, details); });
}

// Writes one progress report into the three widgets, for the first display and for each later
// signal alike. The mode is read from the index because the report is used here only for its
// phase, counts and roots.
void PreviewSearchControls::showProgress(const IndexScanProgress& p, QLabel* phaseLabel, QProgressBar* bar,
                                         QLabel* details)
{
    const QString text = phaseText(p.phase, index->indexMode());
    phaseLabel->setText(text);
    const bool busy = p.phase == 2 || p.phase == 4 || p.phase == 5;
    // A range of 0 to 0 makes Qt draw a moving busy bar, as no share of the work is known in
    // phases 2, 4 and 5. Otherwise the range is 0 to 1: full in phases 3 and 6, empty in the rest.
    bar->setRange(0, busy ? 0 : 1);
    bar->setValue(p.phase == 3 || p.phase == 6 ? 1 : 0);
    bar->setFormat(text);
    QStringList names;
    for (const QString& root : p.currentRoots)
        names.append(rootName(root));
    const QLocale locale;
    // Phases 0 and 3 give only the number of searchable files; every other phase, 1 and 7
    // included, gets the scan counts and disk progress.
    if (p.phase == 0) {
        details->setText(QStringLiteral("已停止扫描和自动更新\n已有索引：%1 个文件").arg(locale.toString(p.searchableFiles)));
    } else if (p.phase == 3) {
        details->setText(QStringLiteral("已载入 %1 个文件\n运行期间实时更新；关闭期间变更由定期核对补齐")
                             .arg(locale.toString(p.searchableFiles)));
    } else {
        // The scanned counts are this pass's; until it is taken over, searches use the index from before it, which
        // the last line says so that the two numbers are not read as one.
        const bool earlierIndex = (p.phase == 4 || p.phase == 5) && p.searchableFiles > 0;
        // One substitution pass, so that a folder name holding "%6" stays as it is.
        details->setText(QStringLiteral("已扫描 %1 个文件，%2 个文件夹\n磁盘进度：%3 / %4 完成；当前：%5\n已可搜索：%6 个文件%7")
                             .arg(locale.toString(p.filesScanned), locale.toString(p.foldersScanned),
                                  QString::number(p.completedRoots), QString::number(p.totalRoots),
                                  names.isEmpty() ? QStringLiteral("—") : names.join(QStringLiteral("、")),
                                  locale.toString(p.searchableFiles),
                                  earlierIndex ? QStringLiteral("（上次扫描的索引，本次扫描完成后替换）") : QString()));
    }
}

}  // namespace zoravi

#include "moc_preview_search_controls.cpp"
