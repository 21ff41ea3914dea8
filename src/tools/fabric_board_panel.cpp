/*
 * Lets the user set board, print and gap sizes and runs the board job on a pool thread while the
 * window stays usable. Starting copies the fields into an options object, locks the inputs and
 * hands the job to a future watcher, whose finished signal unlocks them and shows the result.
 * Cancelling only raises a flag shared with the job, so the inputs stay locked until the job has
 * really ended. The output folder follows the first source until the user types or picks one.
 */
#include "tools/fabric_board_panel.h"

#include "tools/fabric_board_input.h"
#include "ui_theme/file_dialog.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <QThreadPool>
#include <QVBoxLayout>
#include <QtConcurrentRun>

#include <utility>

namespace zoravi {

namespace {

// A cancelled run ends within a row of output; one still running after this long is stuck reading a source.
constexpr int cancelWaitMs = 3000;

QDoubleSpinBox* sizeField(QWidget* parent, const char* objectName, double minimum, double maximum, double step,
                          double value, const QString& toolTip)
{
    auto* field = new QDoubleSpinBox(parent);
    field->setObjectName(QLatin1String(objectName));
    // A spin box clamps a value to the range it has at that moment, so the range comes before
    // setValue.
    field->setRange(minimum, maximum);
    field->setDecimals(1);
    field->setSingleStep(step);
    field->setButtonSymbols(QAbstractSpinBox::NoButtons);
    field->setToolTip(toolTip);
    field->setValue(value);
    return field;
}

QLabel* plainLabel(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    // Labels here show file names and job messages; with QLabel's automatic format, a text that
    // looks like markup would be rendered instead of shown.
    label->setTextFormat(Qt::PlainText);
    return label;
}

// "宽 [field] cm 高 [field] cm"
QHBoxLayout* sizeRow(QWidget* parent, QDoubleSpinBox* width, QDoubleSpinBox* height)
{
    // Created without a parent: the addLayout call that receives the row takes ownership of it.
    auto* row = new QHBoxLayout;
    row->addWidget(plainLabel(QStringLiteral("宽"), parent));
    row->addWidget(width, 1);
    row->addWidget(plainLabel(QStringLiteral("cm"), parent));
    row->addWidget(plainLabel(QStringLiteral("高"), parent));
    row->addWidget(height, 1);
    row->addWidget(plainLabel(QStringLiteral("cm"), parent));
    return row;
}

QString defaultOutputFolder(const QString& firstSource)
{
    // Only builds the path; nothing is created on the disk here.
    return QDir(QFileInfo(firstSource).absolutePath()).filePath(QStringLiteral("米样打板结果"));
}

}  // namespace

FabricBoardPanel::FabricBoardPanel(QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("fabricBoardPanel"));
    const QString boardTip = QStringLiteral("整张打板成品的宽高。");
    const QString printTip = QStringLiteral("每张米样的实际成品尺寸；按原图实际比例平铺，超出部分裁切，填满指定宽高。");
    m_boardWidth = sizeField(this, "fabricBoardWidthCm", 1, 300, 1, 60, boardTip);
    m_boardHeight = sizeField(this, "fabricBoardHeightCm", 1, 300, 1, 40, boardTip);
    m_printWidth = sizeField(this, "fabricBoardPrintWidthCm", 0.1, 300, 1, 28, printTip);
    m_printHeight = sizeField(this, "fabricBoardPrintHeightCm", 0.1, 300, 1, 28, printTip);
    for (QDoubleSpinBox* field : { m_boardWidth, m_boardHeight, m_printWidth, m_printHeight })
        field->setMinimumWidth(60);
    m_gap = sizeField(this, "fabricBoardGapCm", 0, 20, 0.1, 0, QStringLiteral("相邻米样成品边缘之间的间隔。"));

    m_stampFileName = new QCheckBox(QStringLiteral("在图案上标注文件名"), this);
    m_stampFileName->setObjectName(QStringLiteral("fabricBoardStampFileName"));
    m_stampFileName->setChecked(true);
    m_outputDirectory = new QLineEdit(this);
    m_outputDirectory->setObjectName(QStringLiteral("fabricBoardOutputDirectory"));
    m_outputDirectory->setPlaceholderText(QStringLiteral("默认保存到来源文件夹"));
    m_browse = new QPushButton(QStringLiteral("..."), this);
    m_browse->setObjectName(QStringLiteral("fabricBoardBrowseOutput"));
    m_browse->setFixedWidth(34);
    m_progress = new QProgressBar(this);
    m_progress->setObjectName(QStringLiteral("fabricBoardProgress"));
    m_progress->setRange(0, 100);
    m_progress->setValue(0);
    m_progress->hide();
    m_generate = new QPushButton(QStringLiteral("开始处理"), this);
    m_generate->setObjectName(QStringLiteral("fabricBoardGenerateButton"));
    m_generate->setFixedHeight(42);
    // Stays disabled until setSources delivers at least one usable file.
    m_generate->setEnabled(false);
    m_cancel = new QPushButton(QStringLiteral("取消"), this);
    m_cancel->setObjectName(QStringLiteral("fabricBoardCancelButton"));
    m_cancel->hide();
    m_status = plainLabel(QStringLiteral("当前选择：%1 个文件").arg(0), this);
    m_status->setObjectName(QStringLiteral("fabricBoardStatus"));
    m_status->setWordWrap(true);
    m_sourceSummary = plainLabel(QStringLiteral("请打开 TIF、TIFF、PNG、JPG 图片或文件夹，其他格式自动跳过。"), this);
    m_sourceSummary->setObjectName(QStringLiteral("fabricBoardSource"));
    m_sourceSummary->setWordWrap(true);
    // Not added to the layout below, so it is hidden to keep it from being drawn over the panel's
    // top left corner.
    m_sourceSummary->hide();

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(9);
    layout->addWidget(plainLabel(QStringLiteral("板幅尺寸"), this));
    layout->addLayout(sizeRow(this, m_boardWidth, m_boardHeight));
    layout->addSpacing(12);
    layout->addWidget(plainLabel(QStringLiteral("单图打印尺寸"), this));
    layout->addLayout(sizeRow(this, m_printWidth, m_printHeight));
    auto* gapRow = new QHBoxLayout;
    gapRow->addWidget(plainLabel(QStringLiteral("图案间距"), this));
    gapRow->addWidget(m_gap, 1);
    gapRow->addWidget(plainLabel(QStringLiteral("cm"), this));
    layout->addLayout(gapRow);
    layout->addSpacing(12);
    auto* outputLabelRow = new QHBoxLayout;
    outputLabelRow->addWidget(plainLabel(QStringLiteral("输出文件夹"), this));
    outputLabelRow->addStretch();
    outputLabelRow->addWidget(m_stampFileName);
    layout->addLayout(outputLabelRow);
    auto* outputRow = new QHBoxLayout;
    outputRow->addWidget(m_outputDirectory, 1);
    outputRow->addWidget(m_browse);
    layout->addLayout(outputRow);
    layout->addWidget(m_progress);
    auto* buttonRow = new QHBoxLayout;
    buttonRow->addWidget(m_generate, 1);
    buttonRow->addWidget(m_cancel);
    layout->addLayout(buttonRow);
    layout->addStretch();
    layout->addWidget(m_status);

    m_watcher = new QFutureWatcher<FabricBoardResult>(this);
    connect(m_browse, &QPushButton::clicked, this, &FabricBoardPanel::chooseOutputDirectory);
    // textEdited reports typing only, not setText, so the default folder filled in by setSources
    // does not count as the user's choice. Emptying the field drops the choice, and the next
    // setSources call fills in the default again.
    connect(m_outputDirectory, &QLineEdit::textEdited, this,
            [this](const QString& text) { m_outputChosen = !text.trimmed().isEmpty(); });
    connect(m_generate, &QPushButton::clicked, this, &FabricBoardPanel::start);
    connect(m_cancel, &QPushButton::clicked, this, [this] {
        // The job may need a moment to notice the flag; this message stands until finish()
        // replaces it with the result, unless a progress report already queued overwrites it
        // first.
        cancel();
        m_status->setText(QStringLiteral("正在取消，等待当前 TIFF 行写入结束..."));
    });
    connect(m_watcher, &QFutureWatcher<FabricBoardResult>::finished, this, &FabricBoardPanel::finish);
}

FabricBoardPanel::~FabricBoardPanel()
{
    // Cut off first, so a run that ends during the wait cannot call finish() on a panel being
    // destroyed.
    disconnect(m_watcher, nullptr, this, nullptr);
    if (m_cancelFlag)
        *m_cancelFlag = true;
    // A run still going after the bounded wait goes on alone: it holds its own options and flag.
    const QDeadlineTimer deadline(cancelWaitMs);
    // Polled because the watcher's own waitForFinished() has no time limit and would hang the
    // window on a stuck run.
    while (isRunning() && !deadline.hasExpired())
        QThread::msleep(5);
}

bool FabricBoardPanel::isRunning() const
{
    return m_watcher->isRunning();
}

void FabricBoardPanel::setSources(const QStringList& paths, const QString& origin)
{
    // The previous list is kept for the comparison at the end, which decides whether the status
    // text may be replaced.
    const QStringList previous = std::exchange(m_sources, collectFabricBoardSources(paths));
    // Counts other formats only; repeated paths are dropped without being reported. One PNG given
    // twice plus one TXT reads as 1 usable and 1 skipped.
    const auto skipped = std::count_if(paths.begin(), paths.end(),
                                       [](const QString& path) { return !isFabricBoardSourceFile(path); });
    const QString from = origin.trimmed();
    QString summary = (from.isEmpty() ? QStringLiteral("当前没有展示图片或文件夹。") : from) + u'\n'
        + QStringLiteral("%1 个文件可用于打板（TIF/TIFF/PNG/JPG）").arg(m_sources.size());
    if (skipped > 0)
        summary += QStringLiteral("，已跳过 %1 个其他格式文件").arg(skipped);
    m_sourceSummary->setText(summary);

    // New sources may arrive during a run. They do not affect it, since it works on its own copy,
    // and the button stays disabled until finish().
    m_generate->setEnabled(!m_sources.isEmpty() && !isRunning());
    // A folder the user chose survives every change of selection.
    if (!m_outputChosen)
        m_outputDirectory->setText(m_sources.isEmpty() ? QString() : defaultOutputFolder(m_sources.front()));
    // The same sources again (the listing changed, for instance because the run's output folder appeared) keep
    // the finished run's message on screen.
    if (!isRunning() && m_sources != previous)
        showSelectionCount();
}

void FabricBoardPanel::showSelectionCount()
{
    m_status->setText(QStringLiteral("当前选择：%1 个文件").arg(m_sources.size()));
}

void FabricBoardPanel::chooseOutputDirectory()
{
    const QString folder = ui_theme::existingFolder(this, QStringLiteral("选择输出文件夹"), m_outputDirectory->text());
    // An empty answer means the dialog was dismissed, so the present folder stays.
    if (folder.isEmpty())
        return;
    // Set by hand because setText does not emit textEdited; otherwise the next selection would
    // overwrite the picked folder.
    m_outputChosen = true;
    m_outputDirectory->setText(folder);
}

void FabricBoardPanel::start()
{
    if (isRunning())
        return;
    if (m_sources.isEmpty()) {
        m_status->setText(QStringLiteral("请先选择要处理的 TIF、TIFF、PNG、JPG 图片。"));
        return;
    }
    FabricBoardOptions options;
    options.sources = m_sources;
    const QString output = m_outputDirectory->text().trimmed();
    // A field left empty writes next to the first source, not into the subfolder that setSources
    // proposes.
    options.outputDirectory = output.isEmpty() ? QFileInfo(m_sources.front()).absolutePath() : output;
    options.boardWidthCm = m_boardWidth->value();
    options.boardHeightCm = m_boardHeight->value();
    options.printWidthCm = m_printWidth->value();
    options.printHeightCm = m_printHeight->value();
    options.gapCm = m_gap->value();
    options.stampFileName = m_stampFileName->isChecked();
    options.multipleSources = m_sources.size() >= 2 ? 1 : 0;
    startJob(std::move(options));
}

void FabricBoardPanel::startJob(FabricBoardOptions options)
{
    // Each run gets a flag of its own, so a cancel raised for an earlier run cannot stop this one.
    m_cancelFlag = std::make_shared<std::atomic<bool>>(false);
    setBusy(true);
    m_progress->setValue(0);
    m_status->setText(QStringLiteral("正在准备图片；多图色彩配置不同时将统一到首张图片。"));

    // The task owns its options and its share of the cancel flag; progress reaches the widgets only through
    // queued calls that check, on the GUI thread, that the panel still exists (a stuck run can outlive it).
    const std::shared_ptr<std::atomic<bool>> flag = m_cancelFlag;
    const QPointer<FabricBoardPanel> panel(this);
    QFuture<FabricBoardResult> future =
        QtConcurrent::run(QThreadPool::globalInstance(), [options = std::move(options), flag, panel] {
            const FabricBoardProgress progress = [panel](int percent, const QString& text) {
                // The callback runs on the worker thread, where widgets must not be touched. The
                // application object is the receiver because the panel may already be gone when
                // the call is delivered; testing the pointer on the GUI thread, where the panel is
                // destroyed, means it cannot vanish between the test and its use.
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(),
                    [panel, percent, text] {
                        if (!panel)
                            return;
                        panel->m_progress->setValue(percent);
                        panel->m_status->setText(text);
                    },
                    Qt::QueuedConnection);
            };
            // The job takes the flag by reference; the captured shared pointer keeps it alive even
            // after the panel has let go of its share.
            return generateFabricBoards(options, *flag, progress);
        });
    // The finished signal was connected in the constructor, before any future is set, so even a
    // run that ends at once reaches finish().
    m_watcher->setFuture(future);
}

void FabricBoardPanel::finish()
{
    const FabricBoardResult result = m_watcher->result();
    // Unlocks the inputs and hides the bar whether the run succeeded, failed or was cancelled.
    setBusy(false);
    if (result.success)
        m_progress->setValue(100);
    m_status->setText(result.message);
    // With the flag gone, a later cancel() has nothing to raise and only resets the widgets.
    m_cancelFlag.reset();
}

void FabricBoardPanel::cancel()
{
    if (m_cancelFlag)
        *m_cancelFlag = true;
    // While a job is still running the inputs stay locked, which keeps a second run from starting
    // beside it; finish() unlocks them.
    if (!isRunning())
        setBusy(false);
}

void FabricBoardPanel::setBusy(bool busy)
{
    // Locked during a run so that the values on screen remain those the job was started with. The
    // list names its element type because the widgets are of different classes.
    for (QWidget* widget : std::initializer_list<QWidget*>{ m_boardWidth, m_boardHeight, m_printWidth, m_printHeight,
                                                           m_gap, m_stampFileName, m_outputDirectory, m_browse })
        widget->setEnabled(!busy);
    // Depends on the sources too, so ending a run after the selection was emptied leaves the
    // button disabled.
    m_generate->setEnabled(!busy && !m_sources.isEmpty());
    m_cancel->setVisible(busy);
    m_progress->setVisible(busy);
}

}  // namespace zoravi

#include "moc_fabric_board_panel.cpp"
