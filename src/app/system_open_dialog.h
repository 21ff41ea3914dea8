// The open dialog of the main window's open command and of sending files: one modal file dialog that picks
// several files, or the folder it shows when OK is pressed with an empty file-name box. Hiding or closing the
// owner while it is up cancels it.
#pragma once

#include "app/open_selection.h"

#include <QObject>
#include <QPointer>
#include <QString>

class QFileDialog;

namespace zoravi {

class SystemOpenDialog : public QObject {
    Q_OBJECT

public:
    // sendMode: titled and labelled for sending, every file type. A start folder that does not exist is ignored.
    SystemOpenDialog(QObject* owner, const QString& startFolder, bool sendMode);
    ~SystemOpenDialog() override;

    // Modal; an empty selection when cancelled.
    OpenSelection exec();
    // A normal-mode dialog for one exec.
    static OpenSelection getSelection(QObject* owner, const QString& startFolder);

    void setFolder(const QString& path);
    // Closes a shown dialog with an empty answer.
    void cancel();
    QFileDialog* dialog() const;

    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<QObject> owner;
    QPointer<QFileDialog> fileDialog;
    OpenSelection answer;
};

}  // namespace zoravi
