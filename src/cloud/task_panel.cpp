/*
 * Shows the controller's job records as a summary button above which a collapsible pane holds a
 * message, the job list, an output line and the action buttons. A change in the controller runs
 * rebuild(), which filters the records by mode, counts them for the summary and passes them to
 * updateRows(); that reuses rows and ends in updateDetails(). The job id stored in each row's name
 * column ties selection, records and saved folders together. User actions leave through the
 * controller or through the panel's signals.
 */
#include "cloud/task_panel.h"

#include "cloud/controller.h"
#include "cloud/result_name.h"
#include "folders/byte_size.h"
#include "gallery/folder_opening.h"
#include "ui_theme/controller.h"
#include "ui_theme/file_dialog.h"
#include "ui_theme/theme.h"

#include <QDateTime>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMap>
#include <QPushButton>
#include <QSet>
#include <QSignalBlocker>
#include <QStringList>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <cmath>

namespace zoravi::cloud {

namespace {

// The values index the counts array in rebuild(), whose size of 5 must grow with this list. None
// is for jobs that appear in the total but in no separate figure.
enum class Group { Waiting, Processing, Completed, Attention, None };

struct StateInfo {
    const char* text;
    // A pointer to a member of the theme, not a colour, so each lookup takes its value from the
    // theme current at that moment.
    QString ui_theme::ThemeColors::*color;
    Group group;
};

using ui_theme::ThemeColors;

// Holds the states of server jobs as well as those that exist only locally, such as "checking" or
// "paused". A state missing here still gets a row: its raw name as text, the muted colour and the
// waiting group.
const QMap<QString, StateInfo>& stateTable()
{
    static const QMap<QString, StateInfo> table {
        { QStringLiteral("creating"), { "准备中", &ThemeColors::muted, Group::Waiting } },
        { QStringLiteral("uploading"), { "上传中", &ThemeColors::muted, Group::Waiting } },
        { QStringLiteral("queued"), { "排队中", &ThemeColors::muted, Group::Waiting } },
        { QStringLiteral("running"), { "处理中", &ThemeColors::accent, Group::Processing } },
        { QStringLiteral("archiving"), { "保存结果中", &ThemeColors::accent, Group::Processing } },
        { QStringLiteral("completed"), { "已完成", &ThemeColors::statusSuccess, Group::Completed } },
        { QStringLiteral("failed"), { "失败", &ThemeColors::statusWarning, Group::Attention } },
        { QStringLiteral("uncertain"), { "待核对", &ThemeColors::statusWarning, Group::Attention } },
        { QStringLiteral("cancelled"), { "已取消", &ThemeColors::muted, Group::None } },
        { QStringLiteral("expired"), { "已过期", &ThemeColors::statusWarning, Group::Attention } },
        { QStringLiteral("local-queued"), { "待提交", &ThemeColors::muted, Group::Waiting } },
        { QStringLiteral("checking"), { "校验原图中", &ThemeColors::muted, Group::Waiting } },
        { QStringLiteral("submitting"), { "提交中", &ThemeColors::muted, Group::Waiting } },
        { QStringLiteral("paused"), { "待继续", &ThemeColors::statusWarning, Group::Attention } },
    };
    return table;
}

Group stateGroup(const QString& state)
{
    const auto it = stateTable().constFind(state);
    return it == stateTable().constEnd() ? Group::Waiting : it->group;
}

// The order must match the texts from jobRowTexts(), the header labels and the widths in the
// constructor. ColumnCount stays last because it serves as the count.
enum Column { NameColumn, ActionColumn, StateColumn, ProgressColumn, CreatedColumn, ColumnCount };

// Any action other than the two tested, a missing one included, reads as colour adjustment.
QString actionText(const QString& action)
{
    if (action == QLatin1String("separation"))
        return QStringLiteral("图片分色");
    if (action == QLatin1String("colors-profile"))
        return QStringLiteral("生成校正表");
    return QStringLiteral("调色");
}

// A whole number of percent; anything else (missing, text, fractional, out of range) reads 0.
int progressPercent(const QJsonValue& value)
{
    // The limit of 1e9 keeps the conversion to int in range. So 45 gives 45, while 45.5 and the
    // text "45" give 0.
    const double number = value.toDouble();
    if (!value.isDouble() || number != std::trunc(number) || std::fabs(number) > 1e9)
        return 0;
    return int(number);
}

// Seconds since the epoch, possibly fractional, as local time; values no clock can show read as the epoch.
QString createdText(const QJsonValue& value)
{
    const double seconds = value.toDouble();
    // Both the finite test and the 1e15 limit come before the conversion to qint64, which is
    // undefined for a double that does not fit. For example, 1.5 seconds become 1500 ms.
    const double millis = std::isfinite(seconds) ? std::trunc(seconds * 1000.0) : 0.0;
    const qint64 ms = std::fabs(millis) < 1e15 ? qint64(millis) : 0;
    return QDateTime::fromMSecsSinceEpoch(ms).toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

// Runs for reused rows as well as new ones, so a rebuild after a theme change also renews the
// state colour.
void setRowTexts(QTreeWidgetItem* row, const QJsonObject& record)
{
    const QStringList texts = jobRowTexts(record);
    const QString state = record.value(QLatin1String("state")).toString();
    for (int column = NameColumn; column < ColumnCount; ++column)
        row->setText(column, texts.at(column));
    row->setToolTip(NameColumn, texts.at(NameColumn));
    row->setForeground(StateColumn, QBrush(stateColor(state)));
    row->setToolTip(StateColumn, record.value(QLatin1String("message")).toString());
}

}  // namespace

QString stateText(const QString& state)
{
    const auto it = stateTable().constFind(state);
    return it == stateTable().constEnd() ? state : QString::fromUtf8(it->text);
}

QColor stateColor(const QString& state)
{
    const ThemeColors& colors = ui_theme::colors(ui_theme::currentThemeId);
    const auto it = stateTable().constFind(state);
    return QColor::fromString(it == stateTable().constEnd() ? colors.muted : colors.*(it->color));
}

// A label given by the user of the job wins over the file name. The five texts come in Column
// order, and setRowTexts() reads one for each column.
QStringList jobRowTexts(const QJsonObject& record)
{
    QString name = record.value(QLatin1String("label")).toString();
    if (name.isEmpty())
        name = record.value(QLatin1String("name")).toString();
    return { name, actionText(record.value(QLatin1String("action")).toString()),
             stateText(record.value(QLatin1String("state")).toString()),
             QStringLiteral("%1%").arg(progressPercent(record.value(QLatin1String("progress")))),
             createdText(record.value(QLatin1String("created"))) };
}

// Builds one line from the message, the number of fitted points if the result has any, and each
// output with its size. The message takes the first place even when empty.
QString jobOutputText(const QJsonObject& record)
{
    QStringList texts { record.value(QLatin1String("message")).toString() };
    const QJsonObject result = record.value(QLatin1String("result")).toObject();
    if (result.contains(QLatin1String("points"))) {
        const QJsonValue points = result.value(QLatin1String("points"));
        // A points entry that is not a number is still shown, as 0; only a missing entry leaves
        // the text out.
        texts.append(QStringLiteral("拟合色块：%1").arg(points.isDouble() ? points.toInteger() : 0));
    }
    for (const QJsonValue& value : record.value(QLatin1String("outputs")).toArray()) {
        const QJsonObject output = value.toObject();
        // Small results keep their size readable ("7.62 KB", not "0.01 MB").
        const double size = output.value(QLatin1String("size")).toDouble();
        // Sizes that are negative, missing or not numeric become 0 before the conversion, since a
        // negative double has no unsigned value.
        texts.append(QStringLiteral("%1 · %2")
                         .arg(output.value(QLatin1String("name")).toString(),
                              formatByteSize(size > 0 ? (unsigned long long)(size) : 0ULL)));
    }
    return texts.join(QStringLiteral("   "));
}

// Builds all widgets before connecting anything, because rebuild() and updateDetails() use the
// labels, the tree and the buttons without null checks.
TaskPanel::TaskPanel(Controller& controller, QWidget* parent)
    : QWidget(parent)
    , m_controller(controller)
{
    setObjectName(QStringLiteral("cloudTaskPanel"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);

    m_detailsPane = new QWidget(this);
    m_detailsPane->setObjectName(QStringLiteral("cloudTaskDetails"));
    m_detailsPane->setFixedHeight(250);
    auto* paneLayout = new QVBoxLayout(m_detailsPane);
    paneLayout->setContentsMargins(10, 8, 10, 8);
    paneLayout->setSpacing(5);

    m_messageLabel = new QLabel(m_detailsPane);
    m_messageLabel->setObjectName(QStringLiteral("cloudTaskMessage"));
    // Messages can carry text from the service, so they are shown literally and not interpreted as
    // rich text.
    m_messageLabel->setTextFormat(Qt::PlainText);
    m_messageLabel->setWordWrap(true);
    paneLayout->addWidget(m_messageLabel);

    m_jobTree = new QTreeWidget(m_detailsPane);
    m_jobTree->setObjectName(QStringLiteral("cloudPrintJobs"));
    m_jobTree->setColumnCount(ColumnCount);
    m_jobTree->setHeaderLabels({ QStringLiteral("图片 / 校正表"), QStringLiteral("功能"), QStringLiteral("状态"),
                                 QStringLiteral("进度"), QStringLiteral("提交时间") });
    m_jobTree->setRootIsDecorated(false);
    // updateRows() places rows by index in the order of the records; automatic sorting would move
    // them away from those positions.
    m_jobTree->setSortingEnabled(false);
    QHeaderView* header = m_jobTree->header();
    header->setStretchLastSection(false);
    header->setSectionResizeMode(NameColumn, QHeaderView::Stretch);
    // The leading 0 only fills the slot of the name column, which stretches; the loop starts at
    // ActionColumn.
    const int widths[] = { 0, 95, 85, 65, 165 };
    for (int column = ActionColumn; column < ColumnCount; ++column) {
        header->setSectionResizeMode(column, QHeaderView::Fixed);
        header->resizeSection(column, widths[column]);
    }
    paneLayout->addWidget(m_jobTree, 1);

    m_outputLabel = new QLabel(m_detailsPane);
    m_outputLabel->setObjectName(QStringLiteral("cloudTaskOutput"));
    m_outputLabel->setTextFormat(Qt::PlainText);
    m_outputLabel->setWordWrap(false);
    paneLayout->addWidget(m_outputLabel);

    auto* buttons = new QHBoxLayout;
    auto addButton = [&](const QString& text) {
        auto* button = new QPushButton(text, m_detailsPane);
        buttons->addWidget(button);
        return button;
    };
    m_refreshButton = addButton(QStringLiteral("刷新记录"));
    m_resumeButton = addButton(QStringLiteral("继续原任务"));
    m_cancelButton = addButton(QStringLiteral("取消任务"));
    m_saveAllButton = addButton(QStringLiteral("保存全部结果"));
    m_openFolderButton = addButton(QStringLiteral("打开结果目录"));
    m_viewSavedButton = addButton(QStringLiteral("查看已保存图片"));
    paneLayout->addLayout(buttons);
    layout->addWidget(m_detailsPane);

    m_summaryButton = new QPushButton(this);
    m_summaryButton->setObjectName(QStringLiteral("cloudTaskSummary"));
    m_summaryButton->setMinimumHeight(34);
    m_summaryButton->setToolTip(QStringLiteral("展开或收起逐张任务进度，文件展示区保持可见"));
    layout->addWidget(m_summaryButton);

    // rebuild() is needed after the toggle because the summary text ends with the hint to expand
    // or collapse.
    connect(m_summaryButton, &QPushButton::clicked, this, [this] {
        m_detailsPane->setVisible(m_detailsPane->isHidden());
        rebuild();
    });
    connect(m_jobTree, &QTreeWidget::itemSelectionChanged, this, &TaskPanel::updateDetails);
    connect(m_refreshButton, &QPushButton::clicked, &m_controller, &Controller::refresh);
    // The job id is read when the button is clicked, so the signal names the row selected then.
    connect(m_resumeButton, &QPushButton::clicked, this, [this] { emit resumeRequested(currentJobId()); });
    connect(m_cancelButton, &QPushButton::clicked, this, [this] { m_controller.cancel(currentJobId()); });
    connect(m_saveAllButton, &QPushButton::clicked, this, &TaskPanel::saveAll);
    connect(m_openFolderButton, &QPushButton::clicked, this, &TaskPanel::openFolder);
    connect(m_viewSavedButton, &QPushButton::clicked, this, &TaskPanel::viewSaved);
    connect(&m_controller, &Controller::changed, this, &TaskPanel::rebuild);
    // The signal brings only the folder, so the job it belongs to is taken from m_pendingSaveId,
    // which saveAll() set.
    connect(&m_controller, &Controller::saved, this, [this](const QString& folder) {
        m_savedFolders.insert(m_pendingSaveId, folder);
        updateDetails();
    });

    // The style sheet holds colours written out as text and the rows hold their own brushes, so
    // both are renewed when the hook runs.
    ui_theme::installThemeHook(this, [this] {
        const ThemeColors& colors = ui_theme::colors(ui_theme::currentThemeId);
        m_detailsPane->setStyleSheet(QStringLiteral("#cloudTaskDetails{background:%1;border:1px solid %2;"
                                                    "border-radius:12px;}")
                                         .arg(colors.panel, colors.border));
        rebuild();
    });
    // Hidden before the first rebuild, so that the summary starts with the hint to expand.
    m_detailsPane->hide();
    rebuild();
}

TaskPanel::~TaskPanel() = default;

void TaskPanel::setExpanded(bool expanded)
{
    m_detailsPane->setVisible(expanded);
    rebuild();
}

// isHidden() tells whether the pane itself was hidden. isVisible() would also be false for an
// expanded pane whose window is not on screen yet.
bool TaskPanel::isExpanded() const
{
    return !m_detailsPane->isHidden();
}

void TaskPanel::setSeparationMode(bool separation)
{
    m_separationMode = separation;
    rebuild();
}

// The pending id is cleared as well, so that a save finishing later is not filed under the job it
// was started for.
void TaskPanel::forgetSavedFolders()
{
    m_savedFolders.clear();
    m_pendingSaveId.clear();
    rebuild();
}

// Counts and shows only the records of the current mode. With one running, one paused and one
// cancelled job, the summary gives 3 in total, 1 processing, 0 waiting, 0 completed and 1 to look
// at.
void TaskPanel::rebuild()
{
    QJsonArray kept;
    int counts[5] = {};
    for (const QJsonValue& value : m_controller.records()) {
        const QJsonObject record = value.toObject();
        // One comparison serves both modes: separation mode keeps just the separation jobs, the
        // other mode keeps all the rest, including actions not known here.
        if ((record.value(QLatin1String("action")).toString() == QLatin1String("separation")) != m_separationMode)
            continue;
        kept.append(record);
        ++counts[int(stateGroup(record.value(QLatin1String("state")).toString()))];
    }
    QString summary = QStringLiteral("%1：%2项  ·  处理中 %3  ·  等待 %4  ·  已完成 %5")
                          .arg(m_separationMode ? QStringLiteral("分色任务") : QStringLiteral("调色任务"))
                          .arg(kept.size())
                          .arg(counts[int(Group::Processing)])
                          .arg(counts[int(Group::Waiting)])
                          .arg(counts[int(Group::Completed)]);
    if (counts[int(Group::Attention)] > 0)
        summary += QStringLiteral("  ·  需查看 %1").arg(counts[int(Group::Attention)]);
    summary += m_detailsPane->isHidden() ? QStringLiteral("    ▴ 展开进度") : QStringLiteral("    ▾ 收起");
    m_summaryButton->setText(summary);
    m_messageLabel->setText(m_controller.statusText(m_separationMode ? StatusArea::Separation : StatusArea::Colors));
    updateRows(kept);
}

// Brings the tree into the order of the records while keeping existing items. Rows are indexed by
// id, taken from the index as records claim them, and whatever remains in the index at the end is
// deleted.
void TaskPanel::updateRows(const QJsonArray& records)
{
    // Read before any row moves, because taking or deleting the current item makes the tree choose
    // another.
    const QString currentId = currentJobId();
    // Without the blocker, moving rows would run updateDetails() through itemSelectionChanged
    // while the list is half rebuilt. The explicit call at the end makes up for the blocked
    // signals.
    const QSignalBlocker blocker(m_jobTree);

    QHash<QString, QTreeWidgetItem*> rows;
    QList<QTreeWidgetItem*> surplus;
    for (int i = 0; i < m_jobTree->topLevelItemCount(); ++i) {
        QTreeWidgetItem* row = m_jobTree->topLevelItem(i);
        const QString id = row->data(NameColumn, Qt::UserRole).toString();
        if (rows.contains(id))
            surplus.append(row);
        else
            rows.insert(id, row);
    }
    // Deleted after the loop, since removal shifts the indexes the loop walks over. Deleting an
    // item also takes it out of its tree.
    qDeleteAll(surplus);

    QTreeWidgetItem* current = nullptr;
    QTreeWidgetItem* arrived = nullptr;
    const QHash<QString, QString>& submittedHere = m_controller.inputPaths();
    QSet<QString> placed;
    for (const QJsonValue& value : records) {
        const QJsonObject record = value.toObject();
        const QString id = record.value(QLatin1String("id")).toString();
        // One row per id, so that the index above stays exact.
        if (placed.contains(id))
            continue;
        // The number of rows placed so far is the index for the next one. With rows A, B, C and
        // records C, A, row C moves to 0, A is then already at 1, and B stays in the index and is
        // deleted.
        const int i = int(placed.size());
        placed.insert(id);
        QTreeWidgetItem* row = rows.take(id);
        if (!row) {
            row = new QTreeWidgetItem;
            row->setData(NameColumn, Qt::UserRole, id);
            m_jobTree->insertTopLevelItem(i, row);
        } else if (m_jobTree->indexOfTopLevelItem(row) != i) {
            m_jobTree->takeTopLevelItem(m_jobTree->indexOfTopLevelItem(row));
            m_jobTree->insertTopLevelItem(i, row);
        }
        setRowTexts(row, record);
        if (!currentId.isEmpty() && id == currentId)
            current = row;
        // Only the first record qualifies that was submitted from here and was never listed
        // before. m_listedIds is extended after the loop and never shrinks here, so a job that
        // leaves the list and returns does not take the selection again.
        if (!arrived && !m_listedIds.contains(id) && submittedHere.contains(id))
            arrived = row;
    }
    // Rows whose records left the list.
    qDeleteAll(rows);
    m_listedIds.unite(placed);

    // A job just submitted from here is the one to look at, a failure that came at once included; jobs that
    // arrive from elsewhere leave the selection alone.
    if (arrived)
        current = arrived;
    // If the selected job has left the list, the first row is selected instead.
    if (!current && m_jobTree->topLevelItemCount() > 0)
        current = m_jobTree->topLevelItem(0);
    if (current)
        m_jobTree->setCurrentItem(current);
    updateDetails();
}

QString TaskPanel::currentJobId() const
{
    const QTreeWidgetItem* row = m_jobTree->currentItem();
    return row ? row->data(NameColumn, Qt::UserRole).toString() : QString();
}

// Looks the job up in the controller's present records instead of keeping a copy in the row. The
// result is empty if nothing is selected or the job is gone, and callers treat that as a job
// without a state.
QJsonObject TaskPanel::currentJob() const
{
    const QString id = currentJobId();
    for (const QJsonValue& value : m_controller.records()) {
        const QJsonObject record = value.toObject();
        if (record.value(QLatin1String("id")) == QJsonValue(id))
            return record;
    }
    return {};
}

// Derives the buttons and the output line from the selected job. It has to run after each change
// of selection, records or saved folders, because the buttons keep their state in between.
void TaskPanel::updateDetails()
{
    const QString id = currentJobId();
    const QJsonObject job = currentJob();
    const QString state = job.value(QLatin1String("state")).toString();

    m_refreshButton->setEnabled(true);
    m_resumeButton->setEnabled(state == QLatin1String("uploading") || state == QLatin1String("paused"));
    // Jobs in an end state cannot be cancelled; an "uncertain" one still can.
    m_cancelButton->setEnabled(!job.isEmpty() && state != QLatin1String("completed")
                               && state != QLatin1String("failed") && state != QLatin1String("cancelled")
                               && state != QLatin1String("expired"));
    m_saveAllButton->setEnabled(!m_controller.isBusy() && state == QLatin1String("completed"));
    // Set before the next button, which takes over this result and adds the condition on the
    // action.
    m_openFolderButton->setEnabled(m_savedFolders.contains(id));
    m_viewSavedButton->setEnabled(m_openFolderButton->isEnabled()
                                  && job.value(QLatin1String("action")).toString() == QLatin1String("colors-apply"));

    const QString line = jobOutputText(job);
    m_outputLabel->setToolTip(line);
    // The line is cut to the panel width less 30 pixels, but never below 100, so a narrow panel
    // still shows some text. The tooltip keeps the whole line.
    m_outputLabel->setText(m_outputLabel->fontMetrics().elidedText(line, Qt::ElideRight, qMax(100, width() - 30)));
}

// A cancelled folder dialog returns an empty path and leaves the pending id untouched. The id is
// stored before save() is called, because the handler of the saved signal reads it.
void TaskPanel::saveAll()
{
    const QString folder = ui_theme::existingFolder(this, QStringLiteral("选择结果保存位置"));
    if (folder.isEmpty())
        return;
    m_pendingSaveId = currentJobId();
    m_controller.save(m_pendingSaveId, folder);
}

void TaskPanel::openFolder()
{
    openFolderOrSay(this, m_savedFolders.value(currentJobId()));
}

// Checks the conditions again, because the records may have changed since the button was enabled.
// Only the first output is previewed.
void TaskPanel::viewSaved()
{
    const QString id = currentJobId();
    const QJsonObject job = currentJob();
    const QJsonArray outputs = job.value(QLatin1String("outputs")).toArray();
    if (!m_savedFolders.contains(id) || job.value(QLatin1String("action")).toString() != QLatin1String("colors-apply")
        || outputs.isEmpty())
        return;
    // The name comes from the service: it must name a file inside the saved folder.
    const QString path = resultFilePath(m_savedFolders.value(id),
                                        outputs.first().toObject().value(QLatin1String("name")).toString());
    // An empty path means the name broke the rule or led out of the folder; no preview is
    // requested then.
    if (!path.isEmpty())
        emit previewRequested(path);
}

}  // namespace zoravi::cloud

#include "moc_task_panel.cpp"
