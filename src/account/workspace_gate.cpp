#include "account/workspace_gate.h"

#include "account/dialog.h"
#include "account/session.h"

#include <QApplication>
#include <QWidget>

namespace zoravi::account {

WorkspaceGate::WorkspaceGate(Session& session, WindowFactory factory, QObject* parent)
    : QObject(parent)
    , m_session(session)
    , m_factory(std::move(factory))
{
    connect(&m_session, &Session::changed, this, &WorkspaceGate::onSessionChanged);
}

WorkspaceGate::~WorkspaceGate()
{
    if (m_dialog) {
        m_dialog->disconnect(this);
        delete m_dialog.data();
    }
    delete m_mainWindow;
}

void WorkspaceGate::start()
{
    if (m_started)
        return;
    m_started = true;
    m_waitingForRestore = true;
    m_session.restore();
    onSessionChanged();
}

void WorkspaceGate::onSessionChanged()
{
    if (!m_started || m_exitRequested)
        return;
    if (m_waitingForRestore) {
        // The remembered session is still being renewed: neither window yet.
        if (m_session.isBusy() && !m_session.isSignedIn())
            return;
        m_waitingForRestore = false;
    }
    update();
}

void WorkspaceGate::update()
{
    if (m_session.isSignedIn()) {
        if (m_access)
            return;
        m_access = true;
        if (!m_mainWindow)
            m_mainWindow = m_factory();
        // Shown before the dialog closes, so that the application never runs without a visible window.
        if (!m_mainWindow->isVisible())
            m_mainWindow->show();
        emit accessChanged(true);
        if (m_dialog)
            m_dialog->accept();
        // Without a window manager nobody hands the keyboard over: it would stay with the closed dialog's root.
        if (m_mainWindow) {
            m_mainWindow->raise();
            m_mainWindow->activateWindow();
        }
        return;
    }
    if (m_access) {
        m_access = false;
        emit accessChanged(false);
    }
    // A held token that is being renewed decides by itself; one that waits for a retry (the service could not
    // be reached) would leave the user without any window, so the dialog offers signing in again or quitting.
    if (m_session.hasToken() && m_session.isBusy())
        return;
    hideWorkspaceWindows();
    showDialog();
}

void WorkspaceGate::hideWorkspaceWindows()
{
    if (!m_mainWindow)
        return;
    for (QWidget* window : QApplication::topLevelWidgets()) {
        for (QWidget* w = window; w; w = w->parentWidget()) {
            if (w == m_mainWindow) {
                window->hide();
                break;
            }
        }
    }
}

void WorkspaceGate::showDialog()
{
    if (!m_dialog) {
        m_dialog = new Dialog(m_session, nullptr);
        m_dialog->setWindowModality(Qt::ApplicationModal);
        connect(m_dialog, &QDialog::finished, this, &WorkspaceGate::onDialogFinished);
    }
    if (m_dialog->isVisible())
        return;
    m_dialog->show();
    m_dialog->raise();
    m_dialog->activateWindow();
}

void WorkspaceGate::onDialogFinished()
{
    if (m_session.isSignedIn() || m_exitRequested)
        return;
    m_exitRequested = true;
    emit exitRequested();
}

}  // namespace zoravi::account

#include "moc_workspace_gate.cpp"
