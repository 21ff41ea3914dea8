/*
 * A 10 ms timer looks for the active modal widget; it also fires in the event loop a modal runs,
 * so the blocked code gets its answer. A modal is recorded first, then handled once.
 */
#include "support/modal_user.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>

namespace zoravi::test {

ModalUser::ModalUser()
{
    timer.setInterval(10);
    connect(&timer, &QTimer::timeout, this, [this] { step(); });
    timer.start();
}

void ModalUser::step()
{
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal || !modal->isVisible() || modal == handled)
        return;
    // Later ticks skip this modal while it is still closing. The QPointer clears when the widget
    // is destroyed, so a new one at the same address still counts.
    handled = modal;
    if (auto* box = qobject_cast<QMessageBox*>(modal))
        boxes.append(box->windowTitle() + QLatin1Char('|') + box->text());
    if (auto* dialog = qobject_cast<QFileDialog*>(modal))
        fileDialogs.append(dialog->windowTitle());
    if (!handlers.isEmpty()) {
        handlers.takeFirst()(modal);
        return;
    }
    if (auto* box = qobject_cast<QMessageBox*>(modal)) {
        for (QAbstractButton* button : box->buttons()) {
            const QMessageBox::ButtonRole role = box->buttonRole(button);
            if (role == QMessageBox::AcceptRole || role == QMessageBox::YesRole) {
                button->click();
                return;
            }
        }
        box->reject();
        return;
    }
    QMetaObject::invokeMethod(modal, "reject", Qt::QueuedConnection);
}

void ModalUser::typeAndAccept(QFileDialog* dialog, const QString& text)
{
    if (auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
        edit->setText(text);
    // Runs after step() returns: Qt does not fire a timer again inside its own timeout, so a
    // confirmation opened here directly would stay unanswered.
    QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
}

QString ModalUser::typedName(QFileDialog* dialog)
{
    const auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    return edit ? edit->text() : QString();
}

}  // namespace zoravi::test
