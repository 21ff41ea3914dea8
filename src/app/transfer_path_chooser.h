// The modal chooser of files or a folder to send from the transfer page.
#pragma once

#include <QList>
#include <QString>

class QWidget;

namespace zoravi::transfer {

// The chosen files in the dialog's order, or the one folder confirmed without files; empty when cancelled.
QList<QString> choosePaths(QWidget* parent);

}  // namespace zoravi::transfer
