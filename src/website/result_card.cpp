/*
 * Draws one search result as a card: a square-ish picture button, the file name, the website line
 * and the download and original-site buttons. The card keeps its row, search id and full
 * thumbnail; setResult swaps the row and drops the thumbnail only when it belongs to another
 * picture. New thumbnails and width changes both go through updatePreview, which sizes the button
 * and asks the scaler for a picture in device pixels. The last requested image key and size are
 * remembered so repeated layout passes do not scale again.
 */
#include "website/result_card.h"

#include "ui_theme/controller.h"
#include "ui_theme/theme.h"
#include "website/download_actions.h"
#include "website/result_records.h"
#include "website/thumbnail_decoder.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QRegularExpression>
#include <QStyle>
#include <QStyleOption>
#include <QToolTip>
#include <QVBoxLayout>

#include <cmath>

namespace zoravi::website {
namespace {

const QString LoadingText = QStringLiteral("加载预览中…");
const QString CardUnavailableText = QStringLiteral("预览暂不可用\n点击查看大图 / 重试");
const QString CopyHint = QStringLiteral("（点击复制文件名）");

QString textOf(const QJsonObject& row, QLatin1StringView key)
{
    return row.value(key).toString();
}

QString cardRefOf(const QJsonObject& row)
{
    return textOf(row, QLatin1StringView("ref"));
}

// Names come from the service: the tool tip must not render markup in them.
QString nameToolTip(const QString& name)
{
    return name.toHtmlEscaped() + CopyHint;
}

}  // namespace

QString nameWithoutExtension(const QString& name)
{
    // Only the last suffix goes: "a.tar.gz" becomes "a.tar". A name ending in a bare dot is
    // unchanged, as at least one character must follow the dot.
    static const QRegularExpression extension(QStringLiteral("\\.[^.]+$"));
    return QString(name).remove(extension);
}

ResultCard::ResultCard(const QJsonObject& row, DownloadController& downloads, QWidget* parent)
    : QWidget(parent)
    , m_row(row)
    , m_scaler(new ThumbnailScaler(this))
{
    setObjectName(QStringLiteral("websiteResultCard"));
    setMinimumWidth(130);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(5, 2, 5, 2);
    layout->setSpacing(2);

    m_imageButton = new QPushButton(LoadingText, this);
    m_imageButton->setObjectName(QStringLiteral("websiteResultImage"));
    // The ignored horizontal policy keeps the text or icon from widening the card; the layout
    // alone decides the width.
    m_imageButton->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    m_imageButton->setFixedHeight(MinimumImageHeight);
    m_imageButton->setMinimumWidth(0);
    layout->addWidget(m_imageButton);
    connect(m_imageButton, &QPushButton::clicked, this, &ResultCard::preview);

    const QString name = textOf(row, QLatin1StringView("name"));
    m_nameButton = new QPushButton(name, this);
    m_nameButton->setObjectName(QStringLiteral("websiteResultName"));
    m_nameButton->setToolTip(nameToolTip(name));
    m_nameButton->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    layout->addWidget(m_nameButton);
    connect(m_nameButton, &QPushButton::clicked, this, &ResultCard::copyName);

    auto* line = new QHBoxLayout;
    m_websiteLabel = new QLabel(this);
    // Plain text keeps markup in a website name from being rendered.
    m_websiteLabel->setTextFormat(Qt::PlainText);
    m_websiteLabel->setFixedHeight(25);
    m_websiteLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    line->addWidget(m_websiteLabel, 1);
    showWebsite();

    m_downloadActions = new DownloadActions(downloads, this);
    // The search id is still empty here; setResult or setSearch supplies it later.
    m_downloadActions->setResult(QString(), row);
    line->addWidget(m_downloadActions, 0);

    m_originalSite = new QPushButton(this);
    m_originalSite->setObjectName(QStringLiteral("websiteOriginalSite"));
    m_originalSite->setFixedSize(24, 24);
    m_originalSite->setIconSize(QSize(16, 16));
    m_originalSite->setAccessibleName(QStringLiteral("打开原网站"));
    m_originalSite->setToolTip(QStringLiteral("读取原文件备注，打开原网站"));
    m_originalSite->setVisible(canOpenOriginalSite(row));
    line->addWidget(m_originalSite);
    layout->addLayout(line);
    connect(m_originalSite, &QPushButton::clicked, this, [this] {
        // Tests the row held at click time, since setResult may have replaced the one the card was
        // built with.
        if (canOpenOriginalSite(m_row))
            emit sourceRequested();
    });

    // Installed last because applyTheme sets an icon on m_originalSite, which must exist by then.
    ui_theme::installThemeHook(this, [this] { applyTheme(); });
}

ResultCard::~ResultCard() = default;

// The selectors rely on the object names set in the constructor, so renaming one there silently
// loses its style. The icon is made again on each call to follow the theme and the pixel ratio.
void ResultCard::applyTheme()
{
    const ui_theme::ThemeColors& c = ui_theme::colors();
    m_originalSite->setIcon(originalSiteIcon(devicePixelRatioF()));
    setStyleSheet(QStringLiteral("#websiteResultCard{background:%1;border:1px solid %2;border-radius:10px;}"
                                 "QPushButton{background:%3;color:%4;border:1px solid %2;border-radius:6px;"
                                 "padding:3px;font-size:11px;}"
                                 "QPushButton:hover{background:%5;}"
                                 "#websiteResultName{border:0;text-align:left;padding:3px 3px;}"
                                 "QLabel{font-size:11px;color:%6;}")
                      .arg(c.panel, c.border, c.control, c.text, c.hover, c.muted));
}

void ResultCard::showWebsite()
{
    const QString website = websiteName(m_row);
    m_websiteLabel->setText(website);
    // Tool tips detect rich text by themselves, so the device and website names are escaped.
    m_websiteLabel->setToolTip((textOf(m_row, QLatin1StringView("device_name")) + QStringLiteral(" · ") + website)
                                   .toHtmlEscaped());
}

// Derives the picture area from the card's width alone. With 5 pixel side margins a 210 pixel card
// leaves 200, so the button is 200 high, if that is not below MinimumImageHeight, and the icon is
// 192 x 192.
void ResultCard::updatePreview()
{
    const QMargins margins = layout()->contentsMargins();
    const int a = width() - margins.left() - margins.right();
    int buttonHeight = MinimumImageHeight;
    QSize icon(1, MinimumImageHeight - 8);
    // Before the card has a usable width, the minimum height and a one pixel wide icon stand in.
    if (a > 1) {
        buttonHeight = std::max(a, MinimumImageHeight);
        icon = QSize(std::max(a - 8, 1), buttonHeight - 8);
    }
    m_imageButton->setFixedHeight(buttonHeight);
    m_imageButton->setIconSize(icon);

    if (m_image.isNull()) {
        dropPicture();
        return;
    }
    const double ratio = devicePixelRatioF();
    // The scaler works in device pixels: an icon 192 wide at ratio 1.5 needs 288.
    const QSize target(int(std::lround(icon.width() * ratio)), int(std::lround(icon.height() * ratio)));
    // Resizes can arrive repeatedly with nothing changed. Key and size are recorded when the
    // request is made, not when it finishes, so a pending one is not started again.
    if (m_scaledKey == m_image.cacheKey() && m_scaledSize == target)
        return;
    m_scaledKey = m_image.cacheKey();
    m_scaledSize = target;
    // The captured ratio is the one the target was computed with; setting it on the pixmap brings
    // its logical size back to the icon's.
    m_scaler->scale(m_image, target, [this, ratio](QImage scaled) {
        QPixmap pixmap = QPixmap::fromImage(std::move(scaled));
        pixmap.setDevicePixelRatio(ratio);
        m_imageButton->setIcon(QIcon(pixmap));
    });
}

// Forgets the recorded key and size as well as the icon; otherwise the same image set again would
// hit the early return in updatePreview and stay blank. m_image is left to the caller.
void ResultCard::dropPicture()
{
    m_scaler->cancel();
    m_scaledKey = 0;
    m_scaledSize = QSize(-1, -1);
    m_imageButton->setIcon(QIcon());
}

void ResultCard::setThumbnail(const QImage& image)
{
    // A failed load must not wipe a picture already shown; a null image only changes the text of a
    // card that has none.
    if (image.isNull() && !m_image.isNull())
        return;
    // The same image data again needs no new scaling.
    if (!image.isNull() && image.cacheKey() == m_image.cacheKey())
        return;
    m_image = image;
    m_imageButton->setText(image.isNull() ? CardUnavailableText : QString());
    updatePreview();
}

// Comparisons with the old row must come before m_row is replaced, because they decide what is
// kept and what is repainted.
void ResultCard::setResult(const QString& searchId, const QJsonObject& row)
{
    const bool sameKind = matchType(row) == matchType(m_row);
    const QUrl address = thumbnailUrl(row);
    // The picture survives when search and ref both match, or when both rows share a thumbnail
    // address. The empty test matters: two rows without an address would otherwise count as the
    // same picture.
    const bool keepThumbnail = (searchId == m_searchId && cardRefOf(row) == cardRefOf(m_row))
        || (!address.isEmpty() && address == thumbnailUrl(m_row));
    if (!keepThumbnail) {
        dropPicture();
        m_image = QImage();
        m_imageButton->setText(LoadingText);
    }
    const QJsonValue name = row.value(QLatin1StringView("name"));
    if (name != m_row.value(QLatin1StringView("name"))) {
        m_nameButton->setText(name.toString());
        m_nameButton->setToolTip(nameToolTip(name.toString()));
    }
    m_row = row;
    m_searchId = searchId;
    showWebsite();
    m_downloadActions->setResult(m_searchId, m_row);
    // Only the match outline in paintEvent depends on the match type, so a repaint is requested
    // just when that changes.
    if (!sameKind)
        update();
    m_originalSite->setVisible(canOpenOriginalSite(m_row));
}

void ResultCard::refresh(const QJsonObject& row)
{
    // An update for another ref is ignored. With the ref equal and the search id passed on
    // unchanged, setResult keeps the thumbnail.
    if (row == m_row || cardRefOf(row) != cardRefOf(m_row))
        return;
    setResult(m_searchId, row);
}

// Moves the card to another search id without touching its row or picture; the download controls
// hold their own id and must be told.
void ResultCard::setSearch(const QString& searchId)
{
    if (searchId == m_searchId)
        return;
    m_searchId = searchId;
    m_downloadActions->setResult(m_searchId, m_row);
}

void ResultCard::setCardWidth(int width)
{
    setFixedWidth(width);
    // Called directly because a hidden widget gets its resize event only when shown, and the
    // picture height should follow the width at once.
    updatePreview();
}

void ResultCard::copyName()
{
    QGuiApplication::clipboard()->setText(nameWithoutExtension(textOf(m_row, QLatin1StringView("name"))));
    // Shown just under the name button for 1.5 seconds.
    QToolTip::showText(m_nameButton->mapToGlobal(QPoint(0, m_nameButton->height())), QStringLiteral("文件名已复制"),
                       m_nameButton, QRect(), 1500);
}

void ResultCard::paintEvent(QPaintEvent* event)
{
    QWidget::paintEvent(event);
    QPainter painter(this);
    // A plain widget draws its style-sheet background only when asked to.
    QStyleOption option;
    option.initFrom(this);
    style()->drawPrimitive(QStyle::PE_Widget, &option, &painter, this);
    if (matchType(m_row) != QLatin1StringView("match"))
        return;
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(QColor(QStringLiteral("#4868ff")), 1.5, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
    // The pen is centred on the path, so an inset of half its 1.5 width keeps the line inside: on
    // a 200 pixel card the path runs from 0.75 to 199.25 and the stroke fills 0 to 200. The radius
    // matches the style sheet's 10.
    painter.drawRoundedRect(QRectF(0.75, 0.75, width() - 1.5, height() - 1.5), 10, 10);
}

void ResultCard::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // updatePreview changes the button height, which may resize the card again. That settles
    // because the height depends on width only, so the next pass asks for the same size.
    updatePreview();
}

}  // namespace zoravi::website

#include "moc_result_card.cpp"
