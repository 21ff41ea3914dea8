// Plays the user at modal dialogs in widget tests: while a test runs code that opens a modal message box or file
// dialog, each modal that appears goes to the next queued handler; without one, a message box is answered with
// its accepting button and a file dialog is cancelled. Every message box seen is recorded as "title|text".
#pragma once

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>

#include <functional>

class QFileDialog;
class QWidget;

namespace zoravi::test {

class ModalUser : public QObject {
public:
    using Handler = std::function<void(QWidget* modal)>;

    ModalUser();

    void then(Handler handler) { handlers.append(std::move(handler)); }
    int pendingHandlers() const { return int(handlers.size()); }

    // "title|text" of every message box seen, in order.
    QStringList boxes;
    // Window titles of every file dialog seen, in order.
    QStringList fileDialogs;

    // Types text into the dialog's file name field as a user would and accepts it (queued, so that a confirmation
    // the dialog opens is answered by this user as well).
    static void typeAndAccept(QFileDialog* dialog, const QString& text);
    static QString typedName(QFileDialog* dialog);

private:
    void step();

    QList<Handler> handlers;
    QPointer<QWidget> handled;
    QTimer timer;
};

}  // namespace zoravi::test
