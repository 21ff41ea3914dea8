// The gate between the account session and the main window: while nobody is signed in the workspace stays hidden
// and the sign-in dialog is shown; once signed in the main window is built (the first time only) and shown.
#pragma once

#include "account/dialog.h"

#include <QObject>
#include <QPointer>

#include <functional>

class QWidget;

namespace zoravi::account {

class Session;

class WorkspaceGate : public QObject {
    Q_OBJECT

public:
    using WindowFactory = std::function<QWidget*()>;

    // Shows nothing until start(). The factory is called at most once; the gate owns the window it returns.
    WorkspaceGate(Session& session, WindowFactory factory, QObject* parent = nullptr);
    // Deletes the dialog, then the main window with everything it owns.
    ~WorkspaceGate() override;

    // Restores the remembered session and shows what its outcome calls for; a second call does nothing.
    void start();

    // Null until the first sign-in.
    QWidget* mainWindow() const { return m_mainWindow; }
    // Null until the dialog was first needed.
    Dialog* dialog() const { return m_dialog; }
    bool hasAccess() const { return m_access; }

signals:
    void accessChanged(bool signedIn);
    // The dialog was closed without signing in: the application should quit.
    void exitRequested();

private:
    void onSessionChanged();
    void update();
    void hideWorkspaceWindows();
    void showDialog();
    void onDialogFinished();

    Session& m_session;
    WindowFactory m_factory;
    QWidget* m_mainWindow = nullptr;
    QPointer<Dialog> m_dialog;
    bool m_started = false;
    bool m_waitingForRestore = false;
    bool m_access = false;
    bool m_exitRequested = false;
};

}  // namespace zoravi::account
