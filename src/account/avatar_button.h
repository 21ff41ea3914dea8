// The round avatar button at the right end of the main window's tool bar and its account menu: the profile popup,
// the theme picker, the version entry and sign-out. Disabled and faded while nobody is signed in.
#pragma once

#include "account/profile_dialog.h"

#include <QMenu>
#include <QPointer>
#include <QToolButton>

namespace zoravi::account {

class Session;

class AvatarButton : public QToolButton {
    Q_OBJECT

public:
    AvatarButton(Session& session, QWidget* parent);

    // The account menu once it has been opened; null before.
    QMenu* accountMenu() const { return m_menu; }
    // The profile popup while it is open.
    ProfileDialog* profilePopup() const { return m_profilePopup; }

    // Opens the menu below the button, or closes it when it is open; nothing while signed out.
    void showMenu();
    void showProfile();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void applyTheme();
    void syncFromSession();
    void buildMenu();

    Session* m_session;
    QPointer<ProfileDialog> m_profilePopup;
    QPointer<QMenu> m_menu;
};

// Puts an avatar button at the right end of the window's last direct-child tool bar; nothing when the window is
// no main window, has no tool bar of its own or already holds a button.
void installAvatarButton(QObject* window, Session& session);

}  // namespace zoravi::account
