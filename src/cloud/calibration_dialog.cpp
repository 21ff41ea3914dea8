/*
 * Runs two independent flows in one window. Saving the chart goes from saveChart to the Files
 * worker and comes back through its finished signal to chartSaved. Generating passes the scan path
 * and the name to the owner's callback; the owner then calls setState, which locks or frees the
 * inputs and shows the progress text. The flows share no state: m_busy belongs to the generation
 * alone, and the worker has its own busy check.
 */
#include "cloud/calibration_dialog.h"

#include "cloud/files.h"
#include "cloud/image_input.h"
#include "cloud/print_chart.h"
#include "ui_theme/file_dialog.h"

#include <QDateTime>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStandardPaths>
#include <QVBoxLayout>

namespace zoravi::cloud {

// MM is the month and mm the minutes. There are no seconds, so two tables named in the same minute
// get the same name.
QString defaultTableName(const QDateTime& now)
{
    return QStringLiteral("校正表 ") + now.toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

CalibrationDialog::CalibrationDialog(QWidget* parent, GenerateCallback onGenerate)
    : ui_theme::RoundedDialog(parent)
    , m_onGenerate(std::move(onGenerate))
{
    setObjectName(QStringLiteral("colorCalibrationDialog"));
    setWindowTitle(QStringLiteral("生成调色数据"));
    // Closing destroys the dialog, so it must be created with new, and the owner must not call
    // setState on it after that.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowModality(Qt::WindowModal);
    resize(390, 430);

    auto* layout = new QVBoxLayout(contentWidget());
    layout->setContentsMargins(0, 0, 0, 0);
    auto* intro = new QLabel(QStringLiteral("请先打印标准色卡，再上传扫描回来的色卡图片。只需上传一个文件。"), this);
    intro->setWordWrap(true);
    layout->addWidget(intro);

    m_downloadButton = new QPushButton(QStringLiteral("下载色卡"), this);
    m_downloadButton->setObjectName(QStringLiteral("downloadColorCard"));
    layout->addWidget(m_downloadButton);
    m_downloadStatus = new QLabel(this);
    m_downloadStatus->setObjectName(QStringLiteral("colorCardDownloadStatus"));
    m_downloadStatus->setWordWrap(true);
    m_downloadStatus->hide();
    layout->addWidget(m_downloadStatus);

    m_scanInput = new ImageInput(this);
    m_scanInput->setObjectName(QStringLiteral("calibrationScanInput"));
    layout->addWidget(m_scanInput);
    m_nameEdit = new QLineEdit(this);
    m_nameEdit->setObjectName(QStringLiteral("calibrationName"));
    m_nameEdit->setMaxLength(70);
    m_nameEdit->setPlaceholderText(QStringLiteral("校正表名称（可稍后备注）"));
    layout->addWidget(m_nameEdit);
    m_statusLabel = new QLabel(this);
    m_statusLabel->setObjectName(QStringLiteral("calibrationStatus"));
    m_statusLabel->setWordWrap(true);
    m_statusLabel->setTextFormat(Qt::PlainText);
    layout->addWidget(m_statusLabel);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    buttons->button(QDialogButtonBox::Close)->setText(QStringLiteral("关闭"));
    // ActionRole neither accepts nor closes the dialog, so it stays open to show the progress.
    m_generateButton = buttons->addButton(QStringLiteral("生成调色数据"), QDialogButtonBox::ActionRole);
    m_generateButton->setObjectName(QStringLiteral("generateColorData"));
    layout->addWidget(buttons);

    m_files = new Files(this);

    connect(m_downloadButton, &QPushButton::clicked, this, [this] { saveChart(); });
    connect(m_files, &Files::finished, this, [this](const FileResult& result) { chartSaved(result); });
    connect(buttons, &QDialogButtonBox::rejected, this, &QWidget::close);
    connect(m_scanInput, &ImageInput::changed, this, [this] { updateGenerateButton(); });
    connect(m_generateButton, &QPushButton::clicked, this, [this] { generate(); });
    updateGenerateButton();
}

// The file worker goes with the dialog and raises its cancel flag, so a copy still running is never committed
// unless it had already passed its checks.
CalibrationDialog::~CalibrationDialog() = default;

void CalibrationDialog::updateGenerateButton()
{
    // Both conditions are checked on each call: a newly chosen scan must not free the button while
    // a generation runs, and the end of a run must not free it without a scan.
    m_generateButton->setEnabled(!m_busy && !m_scanInput->path().isEmpty());
}

void CalibrationDialog::saveChart()
{
    if (m_files->isBusy())
        return;
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    const QString proposed = QDir(folder).filePath(QString::fromUtf8(PrintChartFileName));
    const QString path = ui_theme::saveFileName(this, QStringLiteral("保存打印色卡"), proposed,
                                                QStringLiteral("TIFF 色卡 (*.tif *.tiff)"));
    if (path.isEmpty())
        return;
    m_downloadButton->setEnabled(false);
    m_downloadStatus->setText(QStringLiteral("正在保存色卡…"));
    m_downloadStatus->show();
    m_files->saveColorCard(path);
}

void CalibrationDialog::chartSaved(const FileResult& result)
{
    // Freed after a failure too, so the user can try again.
    m_downloadButton->setEnabled(true);
    m_downloadStatus->setText(result.error.isEmpty() ? QStringLiteral("色卡已保存，可用于打印") : result.error);
}

void CalibrationDialog::generate()
{
    QString name = m_nameEdit->text().trimmed();
    // The text is trimmed first, so a name of spaces alone also gets the default.
    if (name.isEmpty())
        name = defaultTableName(QDateTime::currentDateTime());
    if (m_onGenerate)
        m_onGenerate(m_scanInput->path(), name);
}

void CalibrationDialog::setState(bool busy, const QString& state, const QString& message)
{
    // Must be set before updateGenerateButton, which reads it.
    m_busy = busy;
    m_scanInput->setBusy(busy);
    m_nameEdit->setEnabled(!busy);
    updateGenerateButton();
    // The state is matched by its exact text. In this state message is dropped; in others a
    // message that isn't empty goes on a second line below the state.
    if (state == QStringLiteral("生成中"))
        m_statusLabel->setText(QStringLiteral("正在生成校正表...."));
    else
        m_statusLabel->setText(message.isEmpty() ? state : state + QLatin1Char('\n') + message);
}

}  // namespace zoravi::cloud
