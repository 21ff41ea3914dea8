// The round avatar button at the right end of the main window's tool bar and its account menu: the profile popup,
// the theme picker, the version entry and sign-out. Disabled and faded while nobody is signed in.
#pragma once

#include "account/profile_dialog.h"

#include <QMenu>
#include <QPointer>
#include <QToolButton>

#include <functional>

namespace zoravi::account {

class Session;

// What the button and its menu use of the updater, which lives in an area above this one: the start-up hands its
// functions in. Either may be empty.
struct UpdaterEntryPoints {
    std::function<void(QObject* owner)> installUpdateTimer;  // the periodic check, bound to the button
    std::function<void(QWidget* window)> showDialog;         // the version dialog for the window
};

class AvatarButton : public QToolButton {
    Q_OBJECT

public:
    AvatarButton(Session& session, QWidget* parent, UpdaterEntryPoints updater = {});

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
    UpdaterEntryPoints m_updater;
    QPointer<ProfileDialog> m_profilePopup;
    QPointer<QMenu> m_menu;
};

// Puts an avatar button at the right end of the window's last direct-child tool bar; nothing when the window is
// no main window, has no tool bar of its own or already holds a button.
void installAvatarButton(QObject* window, Session& session, const UpdaterEntryPoints& updater = {});

}  // namespace zoravi::account
