/*
 * Keeps a small form of correction tables in step with the state its owner pushes in through
 * setData, which refills the combo box, derives the status text and enables or disables the
 * controls. The remark and removal dialogs run modally in nested event loops, so setData, and even
 * destruction of the widget, can happen while one is open; both therefore hold on to the table's
 * id and check it again before they emit. The rows shown change through setData alone, not through
 * a confirmed dialog. The calibration dialog is created on first use and fed from the same stored
 * state.
 */
#include "cloud/correction_table_settings.h"

#include "cloud/calibration_dialog.h"
#include "cloud/correction_table_picker.h"
#include "ui_theme/controller.h"
#include "ui_theme/rounded_dialog.h"
#include "ui_theme/theme.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace zoravi::cloud {
namespace {

// Enforced by the input field, which counts UTF-16 units. Since one unit takes at most three UTF-8
// bytes, 70 units stay within 210 bytes and so below MaxRemarkBytes.
constexpr int MaxRemarkCharacters = 70;
constexpr int MaxRemarkBytes = 256;

// A state outside these four, including the empty string of a missing field, counts as still
// running.
bool isFinalState(const QString& state)
{
    return state == QLatin1String("completed") || state == QLatin1String("failed")
        || state == QLatin1String("cancelled") || state == QLatin1String("expired");
}

}  // namespace

bool isValidRemark(const QString& trimmed)
{
    if (trimmed.isEmpty() || trimmed.toUtf8().size() > MaxRemarkBytes)
        return false;
    for (const QChar unit : trimmed) {
        // Refuses code units 0 to 31; trimming removes tabs and line breaks at the ends only, so
        // this catches the ones inside the text.
        if (unit.unicode() < 32)
            return false;
    }
    return true;
}

// All child widgets have to exist before the closing setData call, which writes to the label, the
// picker and the remark button.
ProfileSettings::ProfileSettings(QWidget* parent)
    : QWidget(parent)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);

    auto* dataRow = new QHBoxLayout;
    dataRow->addWidget(new QLabel(QStringLiteral("生成调色数据"), this));
    m_dataStatusLabel = new QLabel(QStringLiteral("未有"), this);
    m_dataStatusLabel->setObjectName(QStringLiteral("colorDataStatus"));
    dataRow->addWidget(m_dataStatusLabel, 1);
    m_settingsButton = new QPushButton(QStringLiteral("设置"), this);
    m_settingsButton->setObjectName(QStringLiteral("colorDataSettings"));
    dataRow->addWidget(m_settingsButton);
    layout->addLayout(dataRow);

    auto* tableRow = new QHBoxLayout;
    tableRow->addWidget(new QLabel(QStringLiteral("校正表"), this));
    m_picker = new ProfilePicker(this);
    m_picker->setObjectName(QStringLiteral("colorProfiles"));
    // With no minimum width and an ignored size hint, a long table name cannot widen the form; the
    // stretch factor gives the picker the rest of the row.
    m_picker->setMinimumWidth(0);
    m_picker->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    tableRow->addWidget(m_picker, 1);
    m_remarkButton = new QPushButton(QStringLiteral("备注"), this);
    m_remarkButton->setObjectName(QStringLiteral("colorProfileRemark"));
    tableRow->addWidget(m_remarkButton);
    layout->addLayout(tableRow);

    connect(m_settingsButton, &QPushButton::clicked, this, &ProfileSettings::openSettings);
    // The button edits the selected table, whereas a popup row passes its own id, which may belong
    // to a table that is not selected.
    connect(m_remarkButton, &QPushButton::clicked, this, [this] { editRemark(currentProfileId()); });
    // Queued: the modal dialogs start on a later turn of the event loop, after the popup row's click is handled.
    connect(m_picker, &ProfilePicker::remarkRequested, this, &ProfileSettings::editRemark, Qt::QueuedConnection);
    connect(m_picker, &ProfilePicker::removeRequested, this, &ProfileSettings::confirmRemove, Qt::QueuedConnection);
    connect(m_picker, &QComboBox::currentIndexChanged, this, &ProfileSettings::selectionChanged);

    // The label's style sheet contains a literal colour, so it has to be written again for another
    // theme.
    ui_theme::installThemeHook(this, [this] { applyStatusStyle(); });
    // Starts in the empty state: the status reads "未有", and the picker and the remark button are
    // disabled.
    setData(false, {}, {}, {});
}

ProfileSettings::~ProfileSettings() = default;

// An empty string stands for "no table selected"; setData relies on that when it enables the
// remark button.
QString ProfileSettings::currentProfileId() const
{
    return m_picker->count() == 0 ? QString() : m_picker->currentData(Qt::UserRole).toString();
}

bool ProfileSettings::hasProfile(const QString& id) const
{
    return m_picker->findData(id, Qt::UserRole, Qt::MatchExactly) >= 0;
}

void ProfileSettings::setData(bool locked, const QJsonArray& profiles, const QJsonArray& jobs, const QString& message)
{
    m_profilesLocked = locked;
    m_dataMessage = message;
    // Read before the combo box is refilled, because the old selection is needed to restore it and
    // to detect a change at the end.
    const QString previousId = currentProfileId();

    // An unchanged list leaves the combo box and its selection alone.
    if (profiles != m_shownProfiles) {
        bool selectNewest = false;
        const QString newestId = profiles.isEmpty() ? QString()
                                                    : profiles.first().toObject().value(QStringLiteral("id")).toString();
        if (!newestId.isEmpty()) {
            // The first table is selected when its id was not in the old list. Going from [B, A]
            // to [C, B, A] selects C; a mere label change of A keeps the selection, since B is
            // still first and already known.
            selectNewest = std::none_of(m_shownProfiles.begin(), m_shownProfiles.end(), [&](const QJsonValue& old) {
                return old.toObject().value(QStringLiteral("id")).toString() == newestId;
            });
        }
        m_shownProfiles = profiles;

        // Clearing and filling would each report an index change; blocked, they leave the single
        // comparison with previousId at the end to decide. The earlier blocking state is restored
        // rather than simply switched off.
        const bool wasBlocked = m_picker->blockSignals(true);
        m_picker->clear();
        for (const QJsonValue& value : profiles) {
            const QJsonObject profile = value.toObject();
            m_picker->addItem(profileDisplayText(profile), profile.value(QStringLiteral("id")).toString());
        }
        const int previousIndex = m_picker->findData(previousId, Qt::UserRole, Qt::MatchExactly);
        // Otherwise row 0 stays current, because the combo box selects the first item added to an
        // empty list. That covers both a new table and a previous one that has disappeared.
        if (!selectNewest && !previousId.isEmpty() && previousIndex >= 0)
            m_picker->setCurrentIndex(previousIndex);
        m_picker->blockSignals(wasBlocked);
    }
    m_picker->setProfiles(m_shownProfiles);

    // The table was removed while its dialog is open; rejecting ends the nested exec(), and
    // editRemark or confirmRemove then cleans up without emitting.
    if (m_profileDialog && !hasProfile(m_dialogProfileId))
        m_profileDialog->reject();

    m_profileJobActive = std::any_of(jobs.begin(), jobs.end(), [](const QJsonValue& value) {
        const QJsonObject job = value.toObject();
        return job.value(QStringLiteral("action")).toString() == QLatin1String("colors-profile")
            && !isFinalState(job.value(QStringLiteral("state")).toString());
    });
    // The flag covers the time between the user's submission and the appearance of a job in the
    // records; the first unlocked update drops it.
    if (!locked)
        m_generationPending = false;

    // A running generation takes precedence over existing tables. A lock without a pending
    // generation, as during a remark, still shows "已完成" when there are tables.
    QString status;
    if (m_profileJobActive || (locked && m_generationPending))
        status = QStringLiteral("生成中");
    else if (m_shownProfiles.isEmpty())
        status = QStringLiteral("未有");
    else
        status = QStringLiteral("已完成");
    m_dataStatusLabel->setText(status);

    if (locked) {
        m_picker->setEnabled(false);
        m_remarkButton->setEnabled(false);
    } else {
        m_picker->setEnabled(!m_shownProfiles.isEmpty());
        m_remarkButton->setEnabled(!currentProfileId().isEmpty());
    }
    // Has to follow setText, since the colour is chosen from the label's text.
    applyStatusStyle();
    updateCalibrationState();

    // Emitted last, so a listener that reads the widget finds the new list, status and button
    // states.
    if (currentProfileId() != previousId)
        emit selectionChanged();
}

void ProfileSettings::applyStatusStyle()
{
    const ui_theme::ThemeColors& colors = ui_theme::colors(ui_theme::currentThemeId);
    // Compares with the exact text setData writes; changing the wording there without changing it
    // here loses the success colour.
    const QString& color = m_dataStatusLabel->text() == QStringLiteral("已完成") ? colors.statusSuccess : colors.muted;
    m_dataStatusLabel->setStyleSheet(QStringLiteral("background:transparent;color:") + color);
}

void ProfileSettings::updateCalibrationState()
{
    if (m_calibrationDialog)
        m_calibrationDialog->setState(m_profilesLocked || m_profileJobActive, m_dataStatusLabel->text(), m_dataMessage);
}

// Does nothing for an unknown id, while locked, or while either profile dialog is open, as both
// share m_profileDialog. The checks matter because a queued request can arrive after the list has
// changed.
void ProfileSettings::editRemark(const QString& id)
{
    const int index = m_picker->findData(id, Qt::UserRole, Qt::MatchExactly);
    if (id.isEmpty() || index < 0 || m_profilesLocked || m_profileDialog)
        return;

    // On the heap: the settings may be destroyed while the dialog runs, and their children with them.
    auto* dialog = new ui_theme::RoundedDialog(this);
    const QPointer<ProfileSettings> alive(this);
    dialog->setObjectName(QStringLiteral("colorProfileRemarkDialog"));
    dialog->setWindowTitle(QStringLiteral("校正表备注"));
    dialog->setMinimumWidth(340);
    // Set before exec(), so that a setData call during the dialog can find it and close it.
    m_profileDialog = dialog;
    m_dialogProfileId = id;

    auto* layout = new QVBoxLayout(dialog->contentWidget());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new QLabel(QStringLiteral("备注名称"), dialog));
    auto* input = new QLineEdit(m_picker->itemText(index), dialog);
    input->setObjectName(QStringLiteral("colorProfileRemarkInput"));
    // Also cuts a prefilled display text that is longer than the limit.
    input->setMaxLength(MaxRemarkCharacters);
    layout->addWidget(input);
    auto* error = new QLabel(dialog);
    error->setWordWrap(true);
    layout->addWidget(error);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel, dialog);
    buttons->button(QDialogButtonBox::Save)->setText(QStringLiteral("保存"));
    buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("取消"));
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    // Invalid text leaves the dialog open with a message, so an accepted result implies a valid
    // remark.
    connect(buttons, &QDialogButtonBox::accepted, dialog, [dialog, input, error] {
        if (isValidRemark(input->text().trimmed()))
            dialog->accept();
        else
            error->setText(QStringLiteral("请输入1至70字的备注名称"));
    });

    input->selectAll();
    input->setFocus();
    const bool accepted = dialog->exec() == QDialog::Accepted;
    // The dialog was a child of the destroyed widget, so neither it nor any member may be touched
    // from here on.
    if (!alive)
        return;
    // Copied before the dialog is deleted, because the input field goes with it.
    const QString label = input->text().trimmed();
    delete dialog;
    m_profileDialog = nullptr;
    m_dialogProfileId.clear();
    // The table may have vanished or a lock may have begun while the dialog ran.
    if (accepted && hasProfile(id) && !m_profilesLocked)
        emit remarkRequested(id, label);
}

// Follows the same sequence as editRemark: guard, register the dialog, run it, then check again
// before emitting.
void ProfileSettings::confirmRemove(const QString& id)
{
    const int index = m_picker->findData(id, Qt::UserRole, Qt::MatchExactly);
    if (id.isEmpty() || index < 0 || m_profilesLocked || m_profileDialog)
        return;

    // On the heap: the settings may be destroyed while the dialog runs, and their children with them.
    auto* dialog = new ui_theme::RoundedDialog(this);
    const QPointer<ProfileSettings> alive(this);
    dialog->setObjectName(QStringLiteral("colorProfileRemoveDialog"));
    dialog->setWindowTitle(QStringLiteral("删除校正表"));
    dialog->setMinimumWidth(380);
    m_profileDialog = dialog;
    m_dialogProfileId = id;

    auto* layout = new QVBoxLayout(dialog->contentWidget());
    layout->setContentsMargins(0, 0, 0, 0);
    auto* question = new QLabel(QStringLiteral("确定删除“%1”？\n删除后将不再出现在校正表列表中，已完成的任务和文件保留。")
                                    .arg(m_picker->itemText(index)),
                                dialog);
    // The question contains a table's name, which must not be interpreted as markup.
    question->setTextFormat(Qt::PlainText);
    question->setWordWrap(true);
    layout->addWidget(question);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, dialog);
    QPushButton* cancel = buttons->button(QDialogButtonBox::Cancel);
    cancel->setText(QStringLiteral("取消"));
    // Enter cancels by default; the remove button also gives up autoDefault, so gaining focus does
    // not make it the default.
    cancel->setDefault(true);
    QPushButton* remove = buttons->addButton(QStringLiteral("删除"), QDialogButtonBox::AcceptRole);
    remove->setObjectName(QStringLiteral("colorProfileConfirmRemove"));
    remove->setAutoDefault(false);
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);

    const bool accepted = dialog->exec() == QDialog::Accepted;
    if (!alive)
        return;
    delete dialog;
    m_profileDialog = nullptr;
    m_dialogProfileId.clear();
    if (accepted && hasProfile(id) && !m_profilesLocked)
        emit removeRequested(id);
}

void ProfileSettings::openSettings()
{
    // The pointer turns null if the dialog was destroyed, and the next call then builds a new one.
    if (!m_calibrationDialog) {
        m_calibrationDialog = new CalibrationDialog(this, [this](const QString& scanPath, const QString& label) {
            // Set before the signal, so a locked setData call made by a listener already shows
            // "生成中".
            m_generationPending = true;
            emit generationRequested(scanPath, label);
        });
    }
    // Gives a newly created dialog its state before it becomes visible.
    updateCalibrationState();
    m_calibrationDialog->show();
    m_calibrationDialog->raise();
    m_calibrationDialog->activateWindow();
}

}  // namespace zoravi::cloud

#include "moc_correction_table_settings.cpp"
