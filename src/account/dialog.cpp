/*
 * Builds the sign-in window from two nested page stacks: the outer one switches between signed-out
 * and signed-in, the inner one between password and QR code. Buttons call the session, and its
 * changed signal runs syncFromSession(), which redraws the widgets from the session's present
 * values. Two flags hold what is not read from the session: whether this window started a sign-in,
 * and whether the QR page came up merely because the window was shown. The constructor builds all
 * pages before its first sync, which uses their widgets without null checks.
 */
#include "account/dialog.h"

#include "account/service_url.h"
#include "account/session.h"
#include "resources/resources.h"
#include "ui_theme/rounded_popup.h"
#include "ui_theme/theme.h"

#include <QAction>
#include <QDesktopServices>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPen>
#include <QPushButton>
#include <QShowEvent>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindow>

namespace zoravi::account {
namespace {

constexpr int dialogWidth = 360;
constexpr int qrDialogHeight = 572;
constexpr int passwordDialogHeight = 560;
// The methods area and the whole window shrink by the same 12 pixels on the password page (270 to
// 258, 572 to 560), so the rest of the card keeps its height. Change these four together.
constexpr int qrMethodsHeight = 270;
constexpr int passwordMethodsHeight = 258;
constexpr int brandHeight = 170;
constexpr int fieldWidth = 264;
// Fits the 196 x 196 label with 10 pixels of its white background left on each side, as a light
// margin around the code.
constexpr QSize qrImageBox(176, 176);

// The @ names are filled in by signInStyleSheet(); a new one must also enter its token table or it
// stays in the sheet unreplaced. The rules select by object name and by the accountLink property,
// so renaming either in the code below drops the styling.
const char* const dialogStyleTemplate =
    "#accountDialog{background:transparent;}"
    "#accountCard{background:qlineargradient(x1:0,y1:0,x2:1,y2:1,"
    "stop:0 #edf5fc,stop:0.5 #f5f1f8,stop:1 #e8f1fc);border:0;border-radius:24px;}"
    "#accountCard QLabel{color:@muted;background:transparent;border:0;font-size:14px;}"
    "#accountCard QLineEdit{background:@control;color:@text;padding:12px 13px;"
    "border:1px solid @border;border-radius:14px;font-size:15px;font-weight:600;"
    "selection-background-color:@accent;}"
    "#accountCard QLineEdit:focus{border-color:@accentBorder;}"
    "#accountCard QLineEdit:disabled{color:@muted;}"
    "#accountCard QPushButton{background:@control;color:@text;padding:9px 13px;"
    "border:1px solid @border;border-radius:13px;font-size:13px;}"
    "#accountCard QPushButton:hover{background:@hover;border-color:@accentBorder;}"
    "#accountCard QPushButton:disabled{color:@muted;}"
    "#accountCard #accountSignIn{color:@accentText;font-size:15px;font-weight:600;padding:7px 13px;"
    "background:@accent;border-color:@accentBorder;}"
    "#accountCard #accountSignIn:hover{background:@accentBorder;}"
    "#accountCard #accountSignIn:disabled{background:@control;color:@muted;border-color:@border;}"
    "#accountCard #accountWechat{font-size:15px;font-weight:600;padding:7px 13px;}"
    "#accountCard #accountMessage{color:@error;font-size:12px;}"
    "#accountCard QPushButton[accountLink=\"true\"]{background:transparent;color:@accentBorder;border:0;"
    "padding:2px;font-size:12px;font-weight:600;}"
    "#accountCard QPushButton[accountLink=\"true\"]:hover{color:@text;}"
    "#accountCard #accountSmallNote{color:@muted;font-size:11px;}"
    "#accountCard #accountQr{background:white;color:#303133;border:0;border-radius:14px;}"
    "#accountDialog QToolButton{color:@muted;background:transparent;border:0;border-radius:6px;"
    "width:26px;height:24px;font-size:17px;padding:0;}"
    "#accountDialog QToolButton:hover{background:@hover;color:@text;}"
    "#accountDialog #accountClose:hover{background:@closeHover;}";

const ui_theme::ThemeColors& light()
{
    return ui_theme::colors(ui_theme::Light);
}

void openHomePage()
{
    QDesktopServices::openUrl(serviceBaseUrl());
}

// A left press on the background starts a window-system move of the top-level window.
bool startWindowMove(QWidget* widget, QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return false;
    // The move is asked of the top-level window's handle, which is null until the native window
    // exists; a press then does nothing.
    QWindow* handle = widget->window()->windowHandle();
    return handle && handle->startSystemMove();
}

QLineEdit* signInField(QWidget* parent, const char* objectName, const QString& placeholder, const QString& accessible,
                       int maxLength, FieldIconKind icon)
{
    auto* field = new QLineEdit(parent);
    field->setObjectName(QLatin1String(objectName));
    field->setPlaceholderText(placeholder);
    field->setAccessibleName(accessible);
    field->setMaxLength(maxLength);
    field->addAction(QIcon(fieldIcon(icon)), QLineEdit::LeadingPosition);
    field->setFixedSize(fieldWidth, 54);
    return field;
}

}  // namespace

BrandPanel::BrandPanel(QWidget* parent)
    : QWidget(parent)
{
    setFixedHeight(brandHeight);
}

void BrandPanel::mousePressEvent(QMouseEvent* event)
{
    startWindowMove(this, event);
    QWidget::mousePressEvent(event);
}

void BrandPanel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // Fitted into 122 x 97 with its proportions kept, so the logo ends at y 107 at the latest,
    // above the name that starts at 113. If it cannot be loaded the pixmap is null and only the
    // name is drawn.
    const QPixmap logo =
        QPixmap(resources::logo).scaled(QSize(122, 97), Qt::KeepAspectRatio, Qt::SmoothTransformation);
    if (!logo.isNull())
        painter.drawPixmap((width() - logo.width()) / 2, 10, logo);
    QFont font = painter.font();
    font.setPixelSize(30);
    font.setWeight(QFont::Bold);
    painter.setFont(font);
    painter.setPen(QColor::fromString(light().text));
    painter.drawText(QRect(0, 113, width(), 42), Qt::AlignCenter, QStringLiteral("Zoravi"));
}

QPixmap fieldIcon(FieldIconKind kind)
{
    QPixmap pixmap(24, 24);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(QColor::fromString(light().muted), 1.4, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
    if (kind == FieldIconKind::Padlock) {
        painter.drawRoundedRect(QRectF(7, 10, 10, 9), 1.5, 1.5);
        // Arc angles are in sixteenths of a degree, counter-clockwise from three o'clock: 180 * 16
        // draws the upper half. The shackle thus ends at y 9.5, just above the body at 10.
        painter.drawArc(QRectF(9, 5, 6, 9), 0, 180 * 16);
        painter.drawLine(QPointF(12, 13), QPointF(12, 16));
    } else {
        painter.drawEllipse(QRectF(9, 5, 6, 6));
        painter.drawArc(QRectF(6, 12, 12, 12), 0, 180 * 16);
    }
    return pixmap;
}

QString signInStyleSheet()
{
    const ui_theme::ThemeColors& c = light();
    // The longer tokens that begin with "@accent" go before "@accent" itself.
    const std::pair<const char*, const QString*> tokens[] = {
        { "@accentText", &c.accentText }, { "@accentBorder", &c.accentBorder }, { "@closeHover", &c.closeHover },
        { "@panel", &c.panel },           { "@control", &c.control },           { "@border", &c.border },
        { "@text", &c.text },             { "@muted", &c.muted },               { "@accent", &c.accent },
        { "@hover", &c.hover },           { "@error", &c.statusError },         { "@canvas", &c.canvas },
    };
    QString sheet = QString::fromLatin1(dialogStyleTemplate);
    // Each pass replaces every occurrence of its token. With "@accent" first, "@accentText" would
    // become the accent colour followed by "Text", which is no valid colour.
    for (const auto& [token, value] : tokens)
        sheet.replace(QLatin1String(token), *value, Qt::CaseSensitive);
    return sheet;
}

// The session is kept by address and not owned, so it must outlive the dialog.
Dialog::Dialog(Session& session, QWidget* parent)
    : QDialog(parent)
    , m_session(&session)
{
    setObjectName(QStringLiteral("accountDialog"));
    setWindowTitle(QStringLiteral("KorvexAI账号登录"));
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    ui_theme::roundPopup(this, 24);
    setWindowModality(Qt::WindowModal);
    // Matches the QR page, which buildSignInPage() selects first. The window buttons are placed
    // from width() further down, so the size must be set before them.
    setFixedSize(dialogWidth, qrDialogHeight);
    setPalette(ui_theme::palette(ui_theme::Light));
    setStyleSheet(signInStyleSheet());

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* card = new QFrame(this);
    card->setObjectName(QStringLiteral("accountCard"));
    outer->addWidget(card);

    auto* cardLayout = new QVBoxLayout(card);
    cardLayout->setContentsMargins(24, 14, 24, 14);
    cardLayout->setSpacing(7);
    cardLayout->addWidget(new BrandPanel(card));
    m_pages = new QStackedWidget(card);
    // The order fixes the indexes syncFromSession() uses: 0 signed out, 1 signed in.
    m_pages->addWidget(buildSignInPage());
    m_pages->addWidget(buildSignedInPage());
    cardLayout->addWidget(m_pages, 1);

    m_messageLabel = new QLabel(card);
    m_messageLabel->setObjectName(QStringLiteral("accountMessage"));
    // A label guesses the format by default; plain text keeps a message that looks like HTML from
    // being rendered.
    m_messageLabel->setTextFormat(Qt::PlainText);
    m_messageLabel->setWordWrap(true);
    m_messageLabel->setAlignment(Qt::AlignCenter);
    // Held at 30 even when empty, so a message that appears does not push the other widgets about.
    m_messageLabel->setFixedHeight(30);
    cardLayout->addWidget(m_messageLabel);

    QPushButton* website = linkButton(QStringLiteral("忘记密码？  前往官网"));
    website->setParent(card);
    website->setObjectName(QStringLiteral("accountWebsite"));
    cardLayout->addWidget(website);

    auto* minimise = new QToolButton(this);
    minimise->setText(QStringLiteral("\u2212"));
    minimise->setToolTip(QStringLiteral("最小化"));
    // Placed by hand over the card, and above it because created later. With a width of 360 this
    // one spans x 294 to 320 and the close button 324 to 350.
    minimise->setGeometry(width() - 66, 6, 26, 24);
    connect(minimise, &QToolButton::clicked, this, &QWidget::showMinimized);
    auto* close = new QToolButton(this);
    close->setObjectName(QStringLiteral("accountClose"));
    close->setText(QStringLiteral("\u00d7"));
    close->setToolTip(QStringLiteral("关闭"));
    close->setGeometry(width() - 36, 6, 26, 24);
    connect(close, &QToolButton::clicked, this, &QDialog::reject);

    // Return belongs to the field that has focus (the password field signs in); a dialog would otherwise hand it
    // to whichever button it picks as the default, such as "微信快速登录".
    for (QPushButton* button : findChildren<QPushButton*>())
        button->setAutoDefault(false);

    connect(m_session, &Session::changed, this, &Dialog::syncFromSession);
    connect(this, &QDialog::finished, this, &Dialog::onFinished);
    syncFromSession();
}

// Each link made here opens the service's home page, whatever its text. The button has no parent
// yet, so the caller must give it one.
QPushButton* Dialog::linkButton(const QString& text)
{
    auto* button = new QPushButton(text);
    // The style sheet matches this property, and Qt evaluates it when the widget is first styled,
    // so it is set before the button is shown.
    button->setProperty("accountLink", true);
    button->setCursor(Qt::PointingHandCursor);
    connect(button, &QPushButton::clicked, this, &openHomePage);
    return button;
}

QWidget* Dialog::buildSignInPage()
{
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 10, 0, 0);
    layout->setSpacing(8);
    m_methods = new QStackedWidget(page);
    // Index 0 is the password page and 1 the QR page; showMethod() counts on this order.
    m_methods->addWidget(buildPasswordPage());
    m_methods->addWidget(buildQrPage());
    m_methods->setCurrentIndex(1);
    m_methods->setFixedHeight(qrMethodsHeight);
    layout->addWidget(m_methods);
    layout->addSpacing(14);

    auto* signUpRow = new QHBoxLayout;
    signUpRow->setSpacing(5);
    auto* note = new QLabel(QStringLiteral("还没账号？"), page);
    note->setObjectName(QStringLiteral("accountSmallNote"));
    signUpRow->addWidget(note);
    QPushButton* signUp = linkButton(QStringLiteral("立即注册"));
    signUp->setParent(page);
    signUpRow->addWidget(signUp);
    signUpRow->addStretch();
    layout->addLayout(signUpRow);
    layout->addStretch();
    return page;
}

QWidget* Dialog::buildPasswordPage()
{
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 2, 0, 2);
    layout->setSpacing(12);
    m_accountEdit = signInField(page, "accountUsername", QStringLiteral("手机号 / 用户名"), QStringLiteral("账号"), 128,
                                FieldIconKind::Person);
    m_passwordEdit = signInField(page, "accountPassword", QStringLiteral("请输入密码"), QStringLiteral("密码"), 256,
                                 FieldIconKind::Padlock);
    m_passwordEdit->setEchoMode(QLineEdit::Password);
    m_signInButton = new QPushButton(QStringLiteral("立即开启创作"), page);
    m_signInButton->setObjectName(QStringLiteral("accountSignIn"));
    m_signInButton->setFixedSize(fieldWidth, 44);
    m_wechatButton = new QPushButton(QStringLiteral("微信快速登录"), page);
    m_wechatButton->setObjectName(QStringLiteral("accountWechat"));
    m_wechatButton->setFixedSize(fieldWidth, 44);
    for (QWidget* item : { static_cast<QWidget*>(m_accountEdit), static_cast<QWidget*>(m_passwordEdit),
                           static_cast<QWidget*>(m_signInButton), static_cast<QWidget*>(m_wechatButton) })
        layout->addWidget(item, 0, Qt::AlignHCenter);

    connect(m_signInButton, &QPushButton::clicked, this, &Dialog::submitPassword);
    connect(m_passwordEdit, &QLineEdit::returnPressed, this, &Dialog::submitPassword);
    connect(m_wechatButton, &QPushButton::clicked, this, [this] { switchSignInMethod(Method::Qr); });
    return page;
}

QWidget* Dialog::buildQrPage()
{
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    m_qrLabel = new QLabel(page);
    m_qrLabel->setObjectName(QStringLiteral("accountQr"));
    m_qrLabel->setAlignment(Qt::AlignCenter);
    m_qrLabel->setFixedSize(196, 196);
    layout->addWidget(m_qrLabel, 0, Qt::AlignHCenter);
    m_qrStatusLabel = new QLabel(page);
    m_qrStatusLabel->setObjectName(QStringLiteral("accountQrStatus"));
    m_qrStatusLabel->setAlignment(Qt::AlignCenter);
    m_qrStatusLabel->setWordWrap(true);
    m_qrStatusLabel->setFixedHeight(30);
    layout->addWidget(m_qrStatusLabel);

    auto* buttons = new QHBoxLayout;
    auto* refresh = new QPushButton(QStringLiteral("刷新二维码"), page);
    refresh->setObjectName(QStringLiteral("accountQrRefresh"));
    refresh->setProperty("accountLink", true);
    m_qrRefreshButton = refresh;
    auto* usePassword = new QPushButton(QStringLiteral("使用密码登录"), page);
    usePassword->setProperty("accountLink", true);
    buttons->addWidget(refresh);
    buttons->addWidget(usePassword);
    layout->addLayout(buttons);

    connect(refresh, &QPushButton::clicked, this, [this] {
        // Set before the call, so a change reported while it runs already finds the flag that lets
        // syncFromSession() close the window.
        m_startedSignIn = true;
        m_session->startWechatSignIn();
    });
    connect(usePassword, &QPushButton::clicked, this, [this] { switchSignInMethod(Method::Password); });
    return page;
}

QWidget* Dialog::buildSignedInPage()
{
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 24, 0, 0);
    layout->setSpacing(20);
    m_profileLabel = new QLabel(page);
    m_profileLabel->setObjectName(QStringLiteral("accountProfile"));
    m_profileLabel->setTextFormat(Qt::PlainText);
    m_profileLabel->setWordWrap(true);
    layout->addWidget(m_profileLabel);
    m_refreshButton = new QPushButton(QStringLiteral("刷新账号与余额"), page);
    layout->addWidget(m_refreshButton);
    auto* signOut = new QPushButton(QStringLiteral("退出当前账号"), page);
    layout->addWidget(signOut);
    layout->addStretch();
    connect(m_refreshButton, &QPushButton::clicked, m_session, &Session::refresh);
    connect(signOut, &QPushButton::clicked, m_session, &Session::signOut);
    return page;
}

// Rereads the session on each change instead of tracking what differs, so repeated signals do no
// harm. accept() comes last, when the widgets are up to date.
void Dialog::syncFromSession()
{
    const Session& session = *m_session;
    const bool signedIn = session.isSignedIn();
    const bool busy = session.isBusy();
    m_pages->setCurrentIndex(signedIn ? 1 : 0);
    m_accountEdit->setEnabled(!busy);
    m_passwordEdit->setEnabled(!busy);
    m_signInButton->setEnabled(!busy);
    m_signInButton->setText(busy ? QStringLiteral("正在登录…") : QStringLiteral("立即开启创作"));
    m_refreshButton->setEnabled(!busy);
    m_messageLabel->setText(session.statusText());

    const QImage& qr = session.wechatImage();
    // A service without WeChat sign-in has no code to refresh: the page says why and offers only the password.
    const bool offered = session.wechatOffered();
    m_qrRefreshButton->setVisible(offered);
    if (qr.isNull()) {
        // A label shows either a pixmap or text. Without a code it says that loading is under way,
        // or invites a refresh, or stays blank when the service has no QR sign-in.
        m_qrLabel->setPixmap(QPixmap());
        m_qrLabel->setText(busy ? QStringLiteral("正在加载…")
                                : (offered ? QStringLiteral("点击刷新，获取二维码") : QString()));
    } else {
        m_qrLabel->setPixmap(
            QPixmap::fromImage(qr).scaled(qrImageBox, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    }
    m_qrStatusLabel->setText(session.wechatStatus().isEmpty() ? QStringLiteral("使用微信扫一扫，安全登录")
                                                               : session.wechatStatus());
    // Turns back only a page that opened by itself, and only once, as the flag is dropped first.
    // showMethod() is used alone because switchSignInMethod() would also cancel the session from
    // inside its own changed signal.
    if (m_qrOpenedByShow && !busy && !session.wechatOffered()) {
        m_qrOpenedByShow = false;
        showMethod(Method::Password);
    }

    if (!signedIn)
        return;
    m_profileLabel->setText(QStringLiteral("%1\n\nVexil余额：%2\n账号ID：%3")
                                .arg(session.profile().displayName)
                                .arg(session.profile().balance, 0, 'f', 2)
                                .arg(session.userId()));
    // Only while shown: later changes while signed in (renewals, the avatar) must not finish it over and over.
    if (m_startedSignIn && !busy && session.statusText().isEmpty() && isVisible())
        accept();
}

void Dialog::switchSignInMethod(Method method)
{
    // A signed-in session must not be cancelled or restarted by a change of page.
    if (m_session->isSignedIn())
        return;
    // A switch made here is a choice in its own right, so the automatic return to the password
    // page no longer applies; showEvent() sets the flag again after its call.
    m_qrOpenedByShow = false;
    // Comes before startWechatSignIn(), or it would cancel the attempt just begun.
    m_session->cancel();
    m_passwordEdit->clear();
    showMethod(method);
    if (method == Method::Qr) {
        m_startedSignIn = true;
        m_session->startWechatSignIn();
    }
}

void Dialog::showMethod(Method method)
{
    const bool qr = method == Method::Qr;
    m_methods->setCurrentIndex(qr ? 1 : 0);
    m_methods->setFixedHeight(qr ? qrMethodsHeight : passwordMethodsHeight);
    setFixedHeight(qr ? qrDialogHeight : passwordDialogHeight);
}

void Dialog::submitPassword()
{
    // With a request in progress nothing is sent, and the typed password stays in the field.
    if (m_session->isBusy())
        return;
    // Copied before the field is cleared, so the password does not linger in the window and a
    // failed attempt needs it typed again.
    const QString password = m_passwordEdit->text();
    m_passwordEdit->clear();
    m_startedSignIn = true;
    m_session->signIn(m_accountEdit->text(), password);
}

// Runs after accept() as well as reject(), so cancel() is also called on a session that has just
// signed in and must leave that sign-in intact.
void Dialog::onFinished()
{
    m_session->cancel();
    m_passwordEdit->clear();
}

void Dialog::mousePressEvent(QMouseEvent* event)
{
    startWindowMove(this, event);
    QDialog::mousePressEvent(event);
}

void Dialog::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // A spontaneous show comes from the window system, such as restoring a minimised window; the
    // page and a running attempt then stay as they are.
    if (event->spontaneous())
        return;
    // A QR code is requested unasked only when there is nothing to disturb: no sign-in, no token
    // held and no request running.
    if (m_session->isSignedIn() || m_session->hasToken() || m_session->isBusy())
        return;
    if (!m_session->wechatOffered()) {
        switchSignInMethod(Method::Password);
        return;
    }
    switchSignInMethod(Method::Qr);
    // Set after the call, which clears it. It is true only if the request is still running,
    // because syncFromSession() will then see the outcome and can turn to the password page.
    m_qrOpenedByShow = m_session->isBusy();
}

}  // namespace zoravi::account

#include "moc_dialog.cpp"
