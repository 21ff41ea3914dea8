/*
 * Paints the user's avatar as a round tool button and opens the account menu and the profile popup
 * from it. Session::changed drives syncFromSession, which enables or disables the button and
 * closes both popups on sign-out. A click goes to showMenu, which builds the menu on first use and
 * styles it at each opening. installAvatarButton places one such button in a main window's tool
 * bar.
 */
#include "account/avatar_button.h"

#include "account/avatar_loader.h"
#include "account/profile_dialog.h"
#include "account/session.h"
#include "ui_theme/controller.h"
#include "ui_theme/plain_tool_tip.h"
#include "ui_theme/style_sheets.h"
#include "ui_theme/theme.h"
#include "ui_theme/theme_picker.h"

#include <QAction>
#include <QCoreApplication>
#include <QLayout>
#include <QMainWindow>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPen>
#include <QToolBar>

namespace zoravi::account {
namespace {

constexpr int buttonSide = 44;
constexpr int iconSide = 36;
constexpr int menuGap = 6;

// The radius 22 is half of buttonSide and the icon size repeats iconSide, so these numbers must
// change together. applyTheme fills %1 with the theme's hover colour.
const char* const buttonSheet = "QToolButton{border:0;padding:0;background:transparent;border-radius:22px;"
                                "icon-size:36px;}QToolButton:hover{background:%1;}";

// Without the updater (a button made on its own), the version entry tells which version runs; one box at a time,
// never blocking.
void showVersion(QWidget* window)
{
    // The object name is the only link between calls: a box still open is found by it and brought
    // forward instead of a second one being made.
    const QString name = QStringLiteral("accountVersionBox");
    QMessageBox* box = window->findChild<QMessageBox*>(name, Qt::FindDirectChildrenOnly);
    if (!box) {
        box = new QMessageBox(QMessageBox::Information, QStringLiteral("版本信息"),
                              QStringLiteral("%1 %2").arg(QCoreApplication::applicationName(),
                                                          QCoreApplication::applicationVersion()),
                              QMessageBox::Ok, window);
        box->setObjectName(name);
        box->setTextFormat(Qt::PlainText);
        // A closed box deletes itself, so the next call finds none and builds a new one.
        box->setAttribute(Qt::WA_DeleteOnClose);
    }
    box->open();
    box->raise();
    box->activateWindow();
}

}  // namespace

AvatarButton::AvatarButton(Session& session, QWidget* parent, UpdaterEntryPoints updater)
    : QToolButton(parent)
    , m_session(&session)
    , m_updater(std::move(updater))
{
    // The automatic update check runs exactly while the main window with this button exists.
    if (m_updater.installUpdateTimer)
        m_updater.installUpdateTimer(this);
    setObjectName(QStringLiteral("accountAvatarButton"));
    setAccessibleName(QStringLiteral("用户头像，打开账户菜单"));
    setFixedSize(buttonSide, buttonSide);
    setIconSize(QSize(iconSide, iconSide));
    setCursor(Qt::PointingHandCursor);

    ui_theme::installThemeHook(this, [this] { applyTheme(); });

    connect(m_session, &Session::changed, this, &AvatarButton::syncFromSession);
    // The signal reports later changes only, so the state the session already has is read once
    // here.
    syncFromSession();
    connect(this, &QToolButton::clicked, this, &AvatarButton::showMenu);
}

void AvatarButton::applyTheme()
{
    setStyleSheet(QString::fromLatin1(buttonSheet).arg(ui_theme::colors().hover));
    update();
}

void AvatarButton::syncFromSession()
{
    const bool signedIn = m_session->isSignedIn();
    setEnabled(signedIn);
    update();
    // The name comes from the service: shown as the words it is, never as markup.
    setToolTip(ui_theme::plainToolTip(QStringLiteral("%1\n账户菜单").arg(m_session->profile().displayName)));
    if (signedIn)
        return;
    if (m_profilePopup)
        m_profilePopup->close();
    // Asks the session again instead of using signedIn, because close() above can run other code;
    // a session signed in again by then keeps its menu.
    if (!m_session->isSignedIn() && m_menu)
        m_menu->close();
}

void AvatarButton::buildMenu()
{
    // Built once and kept as a child of the button, so closing the menu only hides it.
    m_menu = new QMenu(this);
    m_menu->setObjectName(QStringLiteral("accountMenu"));
    m_menu->setMinimumWidth(190);

    QAction* profile = m_menu->addAction(QStringLiteral("个人信息"), this, &AvatarButton::showProfile);
    profile->setObjectName(QStringLiteral("accountMenuProfile"));
    QAction* theme = m_menu->addAction(QStringLiteral("切换主题"), this, [this] { ui_theme::showThemePicker(this); });
    theme->setObjectName(QStringLiteral("accountMenuSettings"));
    // Both the updater's function and the window are looked up when the entry is chosen, not when
    // the menu is built.
    QAction* version = m_menu->addAction(QStringLiteral("版本信息"), this, [this] {
        if (m_updater.showDialog)
            m_updater.showDialog(window());
        else
            showVersion(window());
    });
    version->setObjectName(QStringLiteral("accountMenuVersion"));
    m_menu->addSeparator();
    QAction* logout = m_menu->addAction(QStringLiteral("退出登录"), this, [this] { m_session->signOut(); });
    logout->setObjectName(QStringLiteral("accountMenuLogout"));
}

void AvatarButton::showMenu()
{
    if (!m_session->isSignedIn())
        return;
    if (m_menu && m_menu->isVisible()) {
        m_menu->close();
        return;
    }
    if (!m_menu)
        buildMenu();
    // The menu outlives theme changes, so it takes the current look at each opening. This comes
    // before popup() below because the style affects the size hint used there.
    m_menu->setPalette(ui_theme::palette());
    m_menu->setStyleSheet(ui_theme::styleSheet());
    // Lines up the right edges of menu and button: with a size hint 200 wide, x is 44 - 200 = -156
    // and y is 44 + 6 = 50.
    m_menu->popup(mapToGlobal(QPoint(width() - m_menu->sizeHint().width(), height() + menuGap)));
}

void AvatarButton::showProfile()
{
    // A popup made while signed out would close itself at once and then be shown empty.
    if (!m_session->isSignedIn())
        return;
    // The popup deletes itself on closing and the QPointer then turns null, so an open popup is
    // reused and a closed one is made anew.
    if (!m_profilePopup) {
        m_profilePopup = new ProfileDialog(*m_session, window());
        m_profilePopup->setAttribute(Qt::WA_DeleteOnClose);
    }
    m_profilePopup->popup(mapToGlobal(QPoint(width(), height() + menuGap)));
}

void AvatarButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled())
        painter.setOpacity(0.45);
    const int s = iconSize().width();
    // Centres the picture: (44 - 36) / 2 leaves 4 on each side.
    const int x = (width() - s) / 2;
    const int y = (height() - s) / 2;
    painter.drawPixmap(x, y, avatarPixmap(m_session->avatarImage(), s, devicePixelRatioF()));
    if (underMouse() || hasFocus()) {
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(QColor::fromString(ui_theme::colors().accentBorder), 1, Qt::SolidLine, Qt::SquareCap,
                            Qt::BevelJoin));
        // The inset of 1 matches the border circle that avatarPixmap draws, so the accent ring
        // lies exactly over it.
        painter.drawEllipse(QRectF(x + 1, y + 1, s - 2, s - 2));
    }
}

void installAvatarButton(QObject* window, Session& session, const UpdaterEntryPoints& updater)
{
    auto* mainWindow = qobject_cast<QMainWindow*>(window);
    // The search goes through all descendants, so a button already inside a tool bar is found and
    // a repeated call adds nothing.
    if (!mainWindow || mainWindow->findChild<AvatarButton*>())
        return;
    const QList<QToolBar*> toolBars = mainWindow->findChildren<QToolBar*>(Qt::FindDirectChildrenOnly);
    if (toolBars.isEmpty())
        return;
    QToolBar* toolBar = toolBars.last();
    toolBar->setStyleSheet(QStringLiteral("QToolBar{padding:0 6px;}"));
    if (QLayout* layout = toolBar->layout()) {
        layout->setContentsMargins(0, 0, 8, 0);
        toolBar->setProperty("themeLayoutMargins", QVariant::fromValue(layout->contentsMargins()));
    }

    // The expanding spacer takes the free width and pushes whatever is added after it to the right
    // end, so it must go in before the button.
    auto* spacer = new QWidget(toolBar);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    toolBar->addWidget(spacer);
    toolBar->addWidget(new AvatarButton(session, toolBar, updater));
}

}  // namespace zoravi::account

#include "moc_avatar_button.cpp"
