// Every file dialog of the program: Qt's own widget dialog (never a platform one, so that all look alike), the
// themed sheet with disabled menu entries and buttons greyed out, the size, type and date columns in Chinese
// whatever the process's locale, and a start in the folder last used or the user's pictures folder rather than the
// process's working directory.
#pragma once

#include <QFileDialog>
#include <QString>
#include <QStringList>

namespace zoravi::ui_theme {

// The look and the Chinese columns; the folder of what the user accepts becomes the one last used. Once per dialog.
void dressFileDialog(QFileDialog* dialog);

// A dialog's size on the screen of `near` (the primary screen without one): the size designed for a 1920 × 1080
// screen, grown in proportion on a larger screen as the main window grows with its screen, never shrunk, and never
// larger than the screen's available area.
QSize dialogSizeForScreen(const QSize& designed, const QWidget* near);

// Where a file dialog starts: `wanted` when it is an existing folder (or a path in one), else the folder last used
// in a file dialog, else the user's pictures folder, else the home folder.
QString fileDialogStart(const QString& wanted = QString());

// QFileDialog's static functions through a dressed dialog. `start` goes through fileDialogStart; a save proposal
// without a folder is proposed in the start folder.
QString openFileName(QWidget* parent, const QString& title, const QString& filter, const QString& start = {});
QStringList openFileNames(QWidget* parent, const QString& title, const QString& filter, const QString& start = {});
QString saveFileName(QWidget* parent, const QString& title, const QString& proposed, const QString& filter,
                     QFileDialog::Options options = {});
QString existingFolder(QWidget* parent, const QString& title, const QString& start = {});

}  // namespace zoravi::ui_theme
