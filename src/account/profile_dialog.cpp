/*
 * Builds the profile popup once and afterwards only rewrites its contents. The constructor creates
 * the widgets and connects them to the session; from then on each Session::changed runs
 * syncFromSession(), which copies the session's state into the labels or closes the popup when
 * nobody is signed in. The refresh and sign-out buttons act on the session and leave the labels
 * alone, so state reaches the screen by one path. applyTheme() fills the style sheet, and
 * paintEvent() draws the card behind the widgets.
 */
#include "account/profile_dialog.h"

#include "account/avatar_loader.h"
#include "account/service_url.h"
#include "account/session.h"
#include "ui_theme/controller.h"
#include "ui_theme/rounded_popup.h"
#include "ui_theme/style_data.h"
#include "ui_theme/style_values.h"
#include "ui_theme/theme.h"

#include <QDesktopServices>
#include <QFormLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPen>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>

namespace zoravi::account {
namespace {

constexpr int popupWidth = 620;
constexpr int popupHeight = 540;
constexpr int screenMargin = 24;  // 12 px clear on each side
constexpr int avatarSide = 58;
constexpr double cornerRadius = 24;

const char* const RefreshText = "刷新个人信息";
const char* const RefreshingText = "正在刷新…";

// applyTheme() fills the placeholders: %1 border, %2 text, %3 accent border, %4 control, %5 hover,
// %6 status error. Its arguments must stay in this order. The popup and label backgrounds are
// transparent so that the card drawn in paintEvent() stays visible.
const char* const styleTemplate =
    "#accountProfilePopup{background:transparent;border:0;}"
    "#accountProfilePopup QLabel{color:%2;background:transparent;font-size:13px;}"
    "#accountProfilePopup #accountProfileName{font-size:19px;font-weight:600;}"
    "#accountProfilePopup #accountProfileBalance{color:%3;font-size:21px;font-weight:600;}"
    "#accountProfilePopup QPushButton{color:%2;background:%4;border:1px solid %1;border-radius:12px;padding:8px;}"
    "#accountProfilePopup QPushButton:hover{background:%5;}"
    "#accountProfilePopup #accountProfileLogout{color:%6;}"
    "#accountProfilePopup #accountProfileMessage{color:%6;}";

QLabel* plainLabel(const char* objectName, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setObjectName(QLatin1String(objectName));
    // Names, accounts and messages come from the service: never rich text.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

}  // namespace

// The screen limit is applied last and so wins over the minimum height. For an available area at
// 0,0 of 1280 by 800 and a size hint of 400, width is min(620, 1256) = 620 and height min(max(400,
// 540), 776) = 540. right() is 1279 and bottom() 799, so x is 639 - 310 = 329 and y is 399 - 270 =
// 129.
QRect profilePopupGeometry(const QRect& available, int sizeHintHeight)
{
    const int width = std::min(popupWidth, available.width() - screenMargin);
    const int height = std::min(std::max(sizeHintHeight, popupHeight), available.height() - screenMargin);
    const int x = (available.left() + available.right()) / 2 - width / 2;
    const int y = (available.top() + available.bottom()) / 2 - height / 2;
    return { x, y, width, height };
}

ProfileDialog::ProfileDialog(Session& session, QWidget* parent)
    : QDialog(parent)
    , m_session(&session)
{
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    setObjectName(QStringLiteral("accountProfilePopup"));
    ui_theme::roundPopup(this, cornerRadius);
    setWindowTitle(QStringLiteral("个人信息"));
    resize(popupWidth, popupHeight);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(28, 24, 28, 24);
    layout->setSpacing(20);

    auto* titleRow = new QHBoxLayout;
    titleRow->addWidget(new QLabel(QStringLiteral("个人信息"), this), 1);
    auto* closeButton = new QPushButton(QStringLiteral("\u00d7"), this);
    closeButton->setObjectName(QStringLiteral("accountProfileClose"));
    closeButton->setFixedSize(36, 36);
    connect(closeButton, &QPushButton::clicked, this, &QWidget::close);
    titleRow->addWidget(closeButton);
    layout->addLayout(titleRow);

    // The three build methods create the labels and the refresh button that syncFromSession()
    // writes without a null check, so they must run before the first sync below.
    buildHeader(layout);
    buildDetails(layout);
    layout->addStretch();
    buildFooter(layout);

    ui_theme::installThemeHook(this, [this] { applyTheme(); });

    connect(m_session, &Session::changed, this, &ProfileDialog::syncFromSession);
    // changed() reports only later changes, so the current state is copied once here.
    syncFromSession();
    m_session->requestDisplayProfile();
}

void ProfileDialog::buildHeader(QVBoxLayout* layout)
{
    auto* row = new QHBoxLayout;
    m_avatarLabel = new QLabel(this);
    m_avatarLabel->setObjectName(QStringLiteral("accountProfileAvatar"));
    m_avatarLabel->setFixedSize(avatarSide, avatarSide);
    row->addWidget(m_avatarLabel);
    m_nameLabel = plainLabel("accountProfileName", this);
    row->addWidget(m_nameLabel, 1);
    layout->addLayout(row);
}

void ProfileDialog::buildDetails(QVBoxLayout* layout)
{
    auto* form = new QFormLayout;
    form->setHorizontalSpacing(18);
    form->setVerticalSpacing(14);
    m_accountLabel = plainLabel("accountProfileUsername", this);
    m_accountLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_balanceLabel = plainLabel("accountProfileBalance", this);
    m_balanceLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    form->addRow(QStringLiteral("账号"), m_accountLabel);
    form->addRow(QStringLiteral("Vexil余额"), m_balanceLabel);
    layout->addLayout(form);
}

void ProfileDialog::buildFooter(QVBoxLayout* layout)
{
    m_messageLabel = plainLabel("accountProfileMessage", this);
    layout->addWidget(m_messageLabel);

    m_refreshButton = new QPushButton(QString::fromUtf8(RefreshText), this);
    m_refreshButton->setObjectName(QStringLiteral("accountProfileRefresh"));
    // The button keeps no state of its own: when refresh() starts a renewal, the session turns
    // busy and emits changed(), on which syncFromSession() disables the button.
    connect(m_refreshButton, &QPushButton::clicked, this, [this] { m_session->refresh(); });
    layout->addWidget(m_refreshButton);

    auto* websiteButton = new QPushButton(QStringLiteral("前往KorvexAI官网"), this);
    connect(websiteButton, &QPushButton::clicked, this, [] { QDesktopServices::openUrl(serviceBaseUrl()); });
    layout->addWidget(websiteButton);

    auto* logoutButton = new QPushButton(QStringLiteral("退出登录"), this);
    logoutButton->setObjectName(QStringLiteral("accountProfileLogout"));
    connect(logoutButton, &QPushButton::clicked, this, &ProfileDialog::signOut);
    layout->addWidget(logoutButton);
}

void ProfileDialog::popup(const QPoint& anchor)
{
    // screenAt() returns null for a point on no screen, and primaryScreen() does so when there is
    // no screen at all; the fixed 1280 by 800 area then still gives a geometry.
    QScreen* screen = QGuiApplication::screenAt(anchor);
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    const QRect geometry = profilePopupGeometry(screen ? screen->availableGeometry() : QRect(0, 0, 1280, 800),
                                                sizeHint().height());
    resize(geometry.size());
    move(geometry.topLeft());
    show();
    raise();
    activateWindow();
}

void ProfileDialog::applyTheme()
{
    const ui_theme::ThemeColors& colors = ui_theme::colors();
    setPalette(ui_theme::palette());
    // The multi-argument arg() replaces all placeholders in one pass, so a percent sign in a
    // colour value is not taken for another placeholder.
    setStyleSheet(QString::fromLatin1(styleTemplate)
                      .arg(colors.border, colors.text, colors.accentBorder, colors.control, colors.hover,
                           colors.statusError));
    update();
}

void ProfileDialog::syncFromSession()
{
    // Returning here leaves the labels as they were, so the closing popup does not show an emptied
    // profile.
    if (!m_session->isSignedIn()) {
        close();
        return;
    }
    const Profile& profile = m_session->profile();
    m_avatarLabel->setPixmap(avatarPixmap(m_session->avatarImage(), avatarSide, devicePixelRatioF()));
    m_nameLabel->setText(profile.displayName);
    m_accountLabel->setText(!profile.phone.isEmpty()      ? profile.phone
                                : !profile.username.isEmpty() ? profile.username
                                                              : QStringLiteral("未设置"));
    // Precision 0 rounds for display only: 12.7 shows as 13 while the profile keeps its value.
    m_balanceLabel->setText(QStringLiteral("%1 Vexil").arg(profile.balance, 0, 'f', 0));
    const bool busy = m_session->isBusy();
    m_refreshButton->setEnabled(!busy);
    m_refreshButton->setText(QString::fromUtf8(busy ? RefreshingText : RefreshText));
    m_messageLabel->setText(m_session->statusText());
    m_messageLabel->setVisible(!m_session->statusText().isEmpty());
}

void ProfileDialog::signOut()
{
    // Closed before the session is cleared: signOut() emits changed(), and syncFromSession() then
    // finds the popup already hidden.
    close();
    m_session->signOut();
}

void ProfileDialog::paintEvent(QPaintEvent*)
{
    const ui_theme::ThemeColors& colors = ui_theme::colors();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor::fromString(colors.border), 1));
    painter.setBrush(ui_theme::website::brush(ui_theme::website::token("--custom-bg-color"), QSizeF(size())));
    // The half-pixel inset puts the 1 px pen exactly on the outermost pixels instead of spreading
    // it over two.
    painter.drawRoundedRect(QRectF(0.5, 0.5, width() - 1, height() - 1), cornerRadius, cornerRadius);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor::fromString(colors.panel));
    // The panel is inset by a full pixel, so it covers the inside of the first shape and leaves
    // its border visible; a translucent panel colour lets the first brush show through.
    painter.drawRoundedRect(QRectF(1, 1, width() - 2, height() - 2), cornerRadius, cornerRadius);
}

}  // namespace zoravi::account

#include "moc_profile_dialog.cpp"
