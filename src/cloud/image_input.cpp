/*
 * Lets the user choose one image by click or drop and shows its preview on the button. Both ways
 * end in select, which stores the path and emits changed at once, while a pool job makes the
 * thumbnail and checks the image data. The result returns to showPreview on the widget's thread,
 * where a damaged file is withdrawn again with a second changed signal. A generation counter ties
 * each result to its selection, and the button's enabled state serves as the busy flag throughout.
 */
#include "cloud/image_input.h"

#include "gallery/thumbnail_cache.h"
#include "imaging/image_completeness.h"
#include "imaging/magick_input_check.h"
#include "imaging/magick_runner.h"
#include "ui_theme/file_dialog.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QIcon>
#include <QLabel>
#include <QMimeData>
#include <QPixmap>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include <chrono>

namespace zoravi::cloud {

namespace {

const char* const PromptText = "点击选择或拖放您的图片\nTIFF / PNG / JPG · ≤1 GiB";
const char* const RefusedText = "仅支持 TIFF、PNG、JPG";
const char* const LoadingText = "正在加载预览…";
const char* const NoPreviewText = "已选择图片，点击可更换";

// Print files (CMYK TIFFs without an embedded preview) are decoded in full, as the gallery does, so both panels show
// the chosen image; a file that takes longer than this shows the text instead and frees the pool thread.
constexpr std::chrono::seconds PreviewBudget { 3 };

// Both results of one background pass. A null image with an empty refusal is a valid outcome: the
// file is kept, just without a preview.
struct CheckedPicture {
    QImage image;
    QString refusal;  // the file's data is cut short or damaged
};

// A folder, pipe or device named like an image is not an image; opening a pipe for the preview would block a pool
// thread for good.
bool isRegularImageFile(const QString& path)
{
    // The name is tested first, so the file system is not asked about files with other suffixes.
    return isSupportedCloudImage(path) && QFileInfo(path).isFile();
}

}  // namespace

// An empty answer means no objection, not that the data is known to be intact, as a file that
// fails the header check also returns empty.
QString cloudImageDataRefusal(const QString& path)
{
    // A header that claims far more than the file holds is left to the service's own check, undecoded.
    if (!checkMagickInput(path, magickInputCoder(QFileInfo(path).suffix().toLower())).refusal.isEmpty())
        return {};
    return incompleteImageRefusal(path, CompletenessCheck::EveryBlock);
}

// Judges by the last suffix alone, without opening the file: "scan.TIFF" passes, "photo.png.txt"
// and a bare "png" do not.
bool isSupportedCloudImage(const QString& path)
{
    const QString name = QFileInfo(path).fileName();
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot < 0)
        return false;
    const QString suffix = name.mid(dot + 1).toLower();
    return suffix == QLatin1String("tif") || suffix == QLatin1String("tiff") || suffix == QLatin1String("png")
        || suffix == QLatin1String("jpg") || suffix == QLatin1String("jpeg");
}

ImageInput::ImageInput(QWidget* parent)
    : QWidget(parent)
{
    setAcceptDrops(true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);

    m_button = new QPushButton(QString::fromUtf8(PromptText), this);
    m_button->setObjectName(QStringLiteral("cloudPrintUpload"));
    m_button->setFixedHeight(110);
    // The ignored width hint keeps a long text from widening the form; the error label is set up
    // the same way.
    m_button->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    m_button->setIconSize(QSize(220, 100));
    m_button->setAccessibleName(QStringLiteral("选择或更换图片"));
    m_button->setToolTip(QStringLiteral("点击选择或更换图片，也可以拖入图片"));
    m_button->setCursor(Qt::PointingHandCursor);
    connect(m_button, &QPushButton::clicked, this, &ImageInput::chooseFile);
    layout->addWidget(m_button);

    m_errorLabel = new QLabel(this);
    m_errorLabel->setObjectName(QStringLiteral("cloudPrintInputError"));
    // Messages can contain a file name, which must not be read as markup.
    m_errorLabel->setTextFormat(Qt::PlainText);
    m_errorLabel->setWordWrap(true);
    m_errorLabel->setMinimumWidth(0);
    m_errorLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    m_errorLabel->hide();
    layout->addWidget(m_errorLabel);
}

ImageInput::~ImageInput() = default;

void ImageInput::select(const QString& path)
{
    // While busy the choice is frozen, for calls from code as well as for clicks and drops.
    if (!m_button->isEnabled())
        return;
    // A refused file leaves the earlier path and preview in place; only the message appears.
    if (!isRegularImageFile(path)) {
        m_errorLabel->setText(QString::fromUtf8(RefusedText));
        m_errorLabel->show();
        return;
    }
    m_path = path;
    m_errorLabel->clear();
    m_errorLabel->hide();
    m_button->setIcon(QIcon());
    m_button->setText(QString::fromUtf8(LoadingText));
    // Choosing A and then B gives them generations 1 and 2. If A's result comes in later, 1 no
    // longer equals 2 and showPreview drops it, although A's job still runs to its end.
    const quint64 generation = ++m_generation;

    // The watcher is the input's child: destroying the input drops a result still on its way.
    auto* watcher = new QFutureWatcher<CheckedPicture>(this);
    connect(watcher, &QFutureWatcher<CheckedPicture>::finished, this, [this, watcher, generation] {
        const CheckedPicture picture = watcher->result();
        watcher->deleteLater();
        showPreview(generation, picture.image, picture.refusal);
    });
    // The job works on its own copy of the path and touches no member, so it may outlive the
    // widget. It returns a QImage because pixmaps belong to the GUI thread.
    watcher->setFuture(QtConcurrent::run([path] {
        CheckedPicture picture;
        picture.image = fileThumbnail(path, PreviewBudget);
        picture.refusal = cloudImageDataRefusal(path);
        return picture;
    }));
    emit changed();
}

void ImageInput::showPreview(quint64 generation, const QImage& image, const QString& refusal)
{
    if (generation != m_generation)
        return;
    // Tested before the image, since a truncated file may still yield a thumbnail.
    if (!refusal.isEmpty()) {
        // The message takes the name from m_path, so it has to be built before the path is
        // cleared.
        m_errorLabel->setText(QStringLiteral("无法读取 %1：%2").arg(QFileInfo(m_path).fileName(), refusal));
        m_errorLabel->show();
        m_path.clear();
        m_button->setIcon(QIcon());
        m_button->setText(QString::fromUtf8(PromptText));
        emit changed();
        return;
    }
    // A missing preview, for example after the time budget ran out, does not undo the choice;
    // m_path stays set.
    if (image.isNull()) {
        m_button->setText(QString::fromUtf8(NoPreviewText));
        m_button->setIcon(QIcon());
        return;
    }
    const QPixmap pixmap = QPixmap::fromImage(image);
    QIcon icon;
    icon.addPixmap(pixmap, QIcon::Normal);
    // Without a pixmap of its own for the disabled state, the style would grey the preview out as
    // soon as setBusy disables the button.
    icon.addPixmap(pixmap, QIcon::Disabled);
    m_button->setText(QString());
    m_button->setIcon(icon);
}

void ImageInput::chooseFile()
{
    if (!m_button->isEnabled())
        return;
    const QString chosen = ui_theme::openFileName(this, QStringLiteral("选择图片"),
                                                  QStringLiteral("图片 (*.tif *.tiff *.png *.jpg *.jpeg)"));
    // An empty name means the dialog was cancelled, and the current choice stays.
    if (!chosen.isEmpty())
        select(chosen);
}

// select, chooseFile and droppableFile all read the enabled state set here, so no separate flag
// has to be kept in step.
void ImageInput::setBusy(bool busy)
{
    m_button->setEnabled(!busy);
    m_button->setCursor(busy ? Qt::ArrowCursor : Qt::PointingHandCursor);
}

// Returns the path only for a drop of exactly one local image file, and an empty string otherwise,
// including while busy. Two files at once or a web address are refused.
QString ImageInput::droppableFile(const QDropEvent* event) const
{
    if (!m_button->isEnabled())
        return {};
    const QMimeData* data = event->mimeData();
    if (!data || data->urls().size() != 1)
        return {};
    const QUrl url = data->urls().first();
    if (!url.isLocalFile())
        return {};
    const QString file = url.toLocalFile();
    return isRegularImageFile(file) ? file : QString();
}

void ImageInput::dragEnterEvent(QDragEnterEvent* event)
{
    if (droppableFile(event).isEmpty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
}

void ImageInput::dropEvent(QDropEvent* event)
{
    // Checked again, because the widget may have become busy or the file may have gone since the
    // drag entered.
    const QString file = droppableFile(event);
    if (file.isEmpty()) {
        event->ignore();
        return;
    }
    select(file);
    event->acceptProposedAction();
}

}  // namespace zoravi::cloud

#include "moc_image_input.cpp"
