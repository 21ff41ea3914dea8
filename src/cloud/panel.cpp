/*
 * Builds the job parameters of one cloud panel and emits them for its owner to send. The
 * constructor's flag picks the separation form or the correction table settings, and each set of
 * widgets exists only in its own mode. A start click runs startProcessing, which emits the one
 * image of the image input or, in batch mode, passes the gallery paths to submitCheckedBatch for a
 * check on a pool thread first. The lock, a running check, the chosen paths and the profile
 * together decide whether a start is possible, so code that changes one of them has to end in
 * updateStartButton.
 */
#include "cloud/panel.h"

#include "cloud/image_input.h"
#include "cloud/correction_table_settings.h"
#include "ui_theme/controller.h"
#include "ui_theme/theme.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleValidator>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QSpinBox>
#include <QUrl>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include <cmath>
#include <utility>

namespace zoravi::cloud {

namespace {

const char* const SeparationNote = "输出包含 PSD、专色 TIFF 等文件的 ZIP。";
const char* const DetailError = "请检查详细参数数字";

// The detailed separation parameters, in form order: label and parameter key.
const std::pair<const char*, const char*> DetailParameters[] = {
    { "输出 DPI", "dpi" },
    { "白墨内缩 mm", "choke_mm" },
    { "补漏白 mm", "trap_mm" },
    { "最小碎块 mm", "min_mm" },
    { "最多叠色层", "max_layers" },
    { "空间一致性", "coherence" },
    { "一致性半径 mm", "coherence_mm" },
    { "去颗粒强度", "denoise" },
    { "最小网点", "min_dot" },
    { "矢量平滑", "vector_smooth" },
    { "矢量简化", "vector_simplify" },
    { "矢量边缘 mm", "vector_edge_mm" },
    { "矢量最小尺寸 mm", "vector_min_mm" },
};

using Choice = std::pair<const char*, const char*>;

// A combo box of three labels, each keeping the text the service expects as its user-role data.
QComboBox* makeChoiceBox(QWidget* parent, Choice first, Choice second, Choice third)
{
    auto* box = new QComboBox(parent);
    // The labels are Chinese and need UTF-8; the service values are plain ASCII, which Latin-1
    // reads unchanged.
    for (const Choice& choice : { first, second, third })
        box->addItem(QString::fromUtf8(choice.first), QString::fromLatin1(choice.second));
    box->setCurrentIndex(0);
    return box;
}

// The one local supported image a drag carries; empty for anything else.
QString droppedImage(const QDropEvent* event)
{
    const QMimeData* data = event->mimeData();
    // The size test has to stand before first(), which requires a list that is not empty.
    if (!data || data->urls().size() != 1 || !data->urls().first().isLocalFile())
        return {};
    const QString file = data->urls().first().toLocalFile();
    return isSupportedCloudImage(file) ? file : QString();
}

}  // namespace

Panel::Panel(bool separation, QWidget* parent)
    : QWidget(parent)
    , m_separationMode(separation)
{
    setObjectName(separation ? QStringLiteral("separationPanel") : QStringLiteral("autoColorsPanel"));
    setAcceptDrops(true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);

    layout->addWidget(new QLabel(separation ? QStringLiteral("图片分色") : QStringLiteral("自动调色"), this));

    if (!separation) {
        m_profileSettings = new ProfileSettings(this);
        connect(m_profileSettings, &ProfileSettings::generationRequested, this,
                [this](const QString& path, const QString& label) {
                    // A generation request does not pass through startProcessing: its file comes
                    // from the settings widget, not from the image input, and leaves by the same
                    // signal under its own action.
                    emit submitted(path, QStringLiteral("colors-profile"),
                                   QJsonObject { { "label", label }, { "space", "lab" } });
                });
        connect(m_profileSettings, &ProfileSettings::remarkRequested, this, &Panel::remarkRequested);
        connect(m_profileSettings, &ProfileSettings::removeRequested, this, &Panel::removeProfileRequested);
        connect(m_profileSettings, &ProfileSettings::selectionChanged, this, &Panel::updateStartButton);
        layout->addWidget(m_profileSettings);
        layout->addWidget(new QLabel(QStringLiteral("产品图片"), this));
    }

    m_imageInput = new ImageInput(this);
    layout->addWidget(m_imageInput);

    setupSelection(layout);

    if (separation) {
        auto* form = new QFormLayout;
        form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
        setupSeparationForm(form);
        layout->addLayout(form);
    }

    m_noteLabel = new QLabel(this);
    m_noteLabel->setTextFormat(Qt::PlainText);
    m_noteLabel->setWordWrap(true);
    if (separation)
        m_noteLabel->setText(QString::fromUtf8(SeparationNote));
    else
        m_noteLabel->hide();
    layout->addWidget(m_noteLabel);

    m_batchRefusalLabel = new QLabel(this);
    m_batchRefusalLabel->setObjectName(QStringLiteral("cloudBatchRefusals"));
    m_batchRefusalLabel->setTextFormat(Qt::PlainText);
    m_batchRefusalLabel->setWordWrap(true);
    m_batchRefusalLabel->hide();
    layout->addWidget(m_batchRefusalLabel);

    m_startButton = new QPushButton(separation ? QStringLiteral("开始处理") : QStringLiteral("开始调色"), this);
    m_startButton->setObjectName(QStringLiteral("cloudPrintStart"));
    connect(m_startButton, &QPushButton::clicked, this, &Panel::startProcessing);
    layout->addWidget(m_startButton);

    auto* historyButton = new QPushButton(QStringLiteral("任务记录"), this);
    historyButton->setObjectName(QStringLiteral("cloudPrintHistory"));
    historyButton->setToolTip(QStringLiteral("查看任务状态和处理进度"));
    connect(historyButton, &QPushButton::clicked, this, &Panel::recordsRequested);
    layout->addWidget(historyButton);
    layout->addStretch();

    // An image accepted by the image input ends batch mode: a count of 0 drops the gallery paths
    // and shows the input again. Connected only here because setGallerySelection uses the labels
    // and the start button built above.
    connect(m_imageInput, &ImageInput::changed, this, [this] { setGallerySelection({}, 0); });
    m_locked = false;
    m_imageInput->setBusy(false);
    // Runs after the start button exists, since a selectionChanged from the settings leads
    // straight to updateStartButton.
    if (m_profileSettings)
        m_profileSettings->setData(false, {}, {}, {});
    updateStartButton();
}

Panel::~Panel() = default;

// Builds the box that takes the place of the image input in batch mode. It starts hidden;
// setGallerySelection fills it and shows one of the two.
void Panel::setupSelection(QVBoxLayout* layout)
{
    m_selectionLabel = new QLabel(this);
    m_selectionLabel->setObjectName(QStringLiteral("cloudPrintSelection"));
    m_selectionLabel->setTextFormat(Qt::PlainText);
    m_selectionLabel->setWordWrap(true);
    m_selectionLabel->setAlignment(Qt::AlignCenter);
    m_selectionLabel->setMinimumHeight(76);
    m_selectionLabel->hide();
    ui_theme::installThemeHook(m_selectionLabel, [label = m_selectionLabel] {
        // The colours are looked up inside the hook, so each run takes those of the theme current
        // at that moment.
        const ui_theme::ThemeColors& colors = ui_theme::colors(ui_theme::currentThemeId);
        label->setStyleSheet(QStringLiteral("border:1px solid %1;border-radius:12px;padding:10px;background:%2;")
                                 .arg(colors.border, colors.control));
    });
    layout->addWidget(m_selectionLabel);
}

void Panel::setupSeparationForm(QFormLayout* form)
{
    m_inkSpin = new QSpinBox(this);
    m_inkSpin->setObjectName(QStringLiteral("separationInks"));
    m_inkSpin->setRange(0, 64);
    m_inkSpin->setValue(6);
    // Qt shows this text in place of the lowest value, here 0, and startProcessing sends no ink
    // number for 0.
    m_inkSpin->setSpecialValueText(QStringLiteral("自动判断"));
    form->addRow(QStringLiteral("油墨数量"), m_inkSpin);

    m_modeCombo = makeChoiceBox(this, { "自动", "auto" }, { "平涂", "flat" }, { "渐变", "tone" });
    form->addRow(QStringLiteral("分色模式"), m_modeCombo);

    m_garmentEdit = new QLineEdit(this);
    m_garmentEdit->setPlaceholderText(QStringLiteral("#FFFFFF（可选）"));
    form->addRow(QStringLiteral("衣服底色"), m_garmentEdit);

    m_underbaseCombo = makeChoiceBox(this, { "自动", "auto" }, { "开启", "on" }, { "关闭", "off" });
    form->addRow(QStringLiteral("白墨打底"), m_underbaseCombo);

    m_vectorCheck = new QCheckBox(QStringLiteral("同时请求矢量输出"), this);
    form->addRow(m_vectorCheck);

    auto* detailsCheck = new QCheckBox(QStringLiteral("显示详细参数"), this);
    form->addRow(detailsCheck);

    auto* group = new QGroupBox(QStringLiteral("详细参数（不填使用服务默认值）"), this);
    auto* details = new QFormLayout(group);
    for (const auto& [label, key] : DetailParameters) {
        auto* edit = new QLineEdit(group);
        edit->setMaximumWidth(105);
        edit->setPlaceholderText(QStringLiteral("默认"));
        // The validator only restrains typing. An unfinished text such as "1e" can stay in the
        // field, so startProcessing converts and tests the text again.
        auto* validator = new QDoubleValidator(0, 100000, 6, edit);
        edit->setValidator(validator);
        edit->setObjectName(QStringLiteral("separation_") + QLatin1String(key));
        // Stored under the parameter key, so startProcessing can copy each filled field into the
        // JSON without a second table; a new row in DetailParameters is sent with no further code.
        m_detailEdits.insert(QString::fromLatin1(key), edit);
        details->addRow(QString::fromUtf8(label), edit);
    }
    group->hide();
    form->addRow(group);
    // The box only shows or hides the group. Fields already filled in keep their text and are
    // still sent while hidden.
    connect(detailsCheck, &QCheckBox::toggled, group, &QWidget::setVisible);
}

// Reads the widgets of the current mode into an action and its parameters and emits only at the
// end, so one bad number or a missing profile stops the whole start with nothing sent.
void Panel::startProcessing()
{
    QString action;
    QJsonObject params;
    if (m_separationMode) {
        action = QStringLiteral("separation");
        params.insert("mode", m_modeCombo->currentData().toString());
        params.insert("gpu", "auto");
        params.insert("underbase", m_underbaseCombo->currentData().toString());
        params.insert("vector", m_vectorCheck->isChecked());
        // The automatic setting is expressed by leaving "n" out: 6 inks send n = 6, while 0 adds
        // no key.
        if (m_inkSpin->value() != 0)
            params.insert("n", m_inkSpin->value());
        const QString garment = m_garmentEdit->text().trimmed();
        if (!garment.isEmpty())
            params.insert("garment", garment);
        for (auto it = m_detailEdits.constBegin(); it != m_detailEdits.constEnd(); ++it) {
            const QString text = it.value()->text().trimmed();
            // An empty field leaves its key out, which is how the service's default applies, as
            // the group title promises. A 0 typed in is sent as 0.
            if (text.isEmpty())
                continue;
            bool ok = false;
            const double number = text.toDouble(&ok);
            // JSON holds no NaN or infinity; such a value would reach the service as null.
            if (!ok || !std::isfinite(number)) {
                m_noteLabel->setText(QString::fromUtf8(DetailError));
                m_noteLabel->show();
                return;
            }
            params.insert(it.key(), number);
        }
    } else {
        action = QStringLiteral("colors-apply");
        const QString profile = m_profileSettings->currentProfileId();
        // updateStartButton already disables the button without a profile; the test here makes
        // sure that no job leaves without one.
        if (profile.isEmpty())
            return;
        params = QJsonObject { { "profile", profile }, { "lzw", true } };
    }
    if (m_batch)
        submitCheckedBatch(m_selectionPaths, action, params);
    else
        emit submitted(m_imageInput->path(), action, params);
}

// Runs in two halves: the pool thread collects one refusal text per file, then the finished
// handler on the GUI thread sorts the files by it. With three files and the second refused, the
// label names the second and batchSubmitted carries the first and third; with all refused, nothing
// is emitted. The handler works on its own copy of the paths, so a gallery selection changed
// meanwhile does not alter what is submitted.
void Panel::submitCheckedBatch(const QStringList& paths, const QString& action, const QJsonObject& params)
{
    // Each file is decoded here as the single image input does, off the GUI thread; the batch waits for all.
    m_checkingBatch = true;
    m_batchRefusalLabel->hide();
    updateStartButton();
    // As a child of the panel the watcher goes with it, and the handler then no longer runs.
    auto* watcher = new QFutureWatcher<QStringList>(this);
    connect(watcher, &QFutureWatcher<QStringList>::finished, this, [this, watcher, paths, action, params] {
        const QStringList refusals = watcher->result();
        // Deletion has to wait for the event loop, because this code runs inside a signal of the
        // watcher itself.
        watcher->deleteLater();
        m_checkingBatch = false;
        QStringList whole;
        QStringList lines;
        for (qsizetype i = 0; i < paths.size(); ++i) {
            // The worker appends exactly one text per path in the same order, so index i means the
            // same file in both lists.
            if (refusals.at(i).isEmpty())
                whole.append(paths.at(i));
            else
                lines.append(QStringLiteral("无法读取 %1：%2").arg(QFileInfo(paths.at(i)).fileName(), refusals.at(i)));
        }
        m_batchRefusalLabel->setText(lines.join(QLatin1Char('\n')));
        m_batchRefusalLabel->setVisible(!lines.isEmpty());
        updateStartButton();
        if (!whole.isEmpty())
            emit batchSubmitted(whole, action, params);
    });
    // Set only after the connection, so that a check that ends at once is not missed. The worker
    // captures nothing but the paths and touches no widget, so it may outlive the panel.
    watcher->setFuture(QtConcurrent::run([paths] {
        QStringList refusals;
        for (const QString& path : paths)
            refusals.append(cloudImageDataRefusal(path));
        return refusals;
    }));
}

void Panel::setAvailability(bool locked, const QJsonArray& profiles, const QJsonArray& records, const QString& status,
                            bool profileChangePending)
{
    m_locked = locked || profileChangePending;
    // Only the start is locked: the image input stays usable, so the next image can be chosen
    // meanwhile.
    m_imageInput->setBusy(false);
    if (m_profileSettings)
        m_profileSettings->setData(profileChangePending, profiles, records, status);
    updateStartButton();
}

// Switches between the gallery selection and the image input. With 3 paths and a count of 5 the
// label announces 3 images and 2 unsupported items. With no paths and a count of 4 the panel is
// still in batch mode, but shows the hint on file types and keeps the button disabled. A count of
// 0 returns to the image input with the path it holds.
void Panel::setGallerySelection(const QStringList& paths, int count)
{
    m_selectionPaths = paths;
    m_batch = count > 0;
    m_batchRefusalLabel->hide();
    m_imageInput->setVisible(!m_batch);
    m_selectionLabel->setVisible(m_batch);
    if (!paths.isEmpty()) {
        QString text = QStringLiteral("已选择 %1 张图片\n直接点击下方按钮批量提交").arg(paths.size());
        if (count > paths.size())
            text += QStringLiteral("\n另有 %1 项格式不支持，将不提交").arg(count - paths.size());
        m_selectionLabel->setText(text);
    } else {
        m_selectionLabel->setText(QStringLiteral("所选文件暂不支持处理\n请选择 TIFF、PNG 或 JPG"));
    }
    updateStartButton();
}

// Derives the button's state and text afresh from the members, so it may be called at any time
// once the widgets exist. A batch of 3 reads 开始处理（3张） in separation mode.
void Panel::updateStartButton()
{
    const qsizetype n = m_batch ? m_selectionPaths.size() : (m_imageInput->path().isEmpty() ? 0 : 1);
    bool enabled = !m_locked && !m_checkingBatch && n > 0;
    // The settings widget exists whenever the panel is not in separation mode, so the pointer
    // needs no test here.
    if (enabled && !m_separationMode)
        enabled = !m_profileSettings->currentProfileId().isEmpty();
    m_startButton->setEnabled(enabled);
    QString text = m_separationMode ? QStringLiteral("开始处理") : QStringLiteral("开始调色");
    if (m_batch)
        text += QStringLiteral("（%1张）").arg(n);
    m_startButton->setText(text);
}

void Panel::chooseImage()
{
    m_imageInput->chooseFile();
}

void Panel::selectImage(const QString& path)
{
    // Acceptance comes back through the input's changed signal, which ends batch mode and
    // refreshes the start button.
    m_imageInput->select(path);
}

QString Panel::imagePath() const
{
    // In batch mode this is still the path of the hidden image input, not one of the gallery
    // paths.
    return m_imageInput->path();
}

void Panel::dragEnterEvent(QDragEnterEvent* event)
{
    // Uses the same test as dropEvent, so the panel offers itself as a target only for a drag
    // whose drop it would take.
    if (droppedImage(event).isEmpty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
}

void Panel::dropEvent(QDropEvent* event)
{
    const QString file = droppedImage(event);
    if (file.isEmpty()) {
        event->ignore();
        return;
    }
    // The whole panel takes drops, so an image can replace a gallery selection even while the
    // image input is hidden.
    m_imageInput->select(file);
    event->acceptProposedAction();
}

}  // namespace zoravi::cloud

#include "moc_panel.cpp"
