#include "file_dialog_steps.h"
#include "support/test_main.h"

#include <QFileDialog>
#include <QFileSystemModel>
#include <QAbstractProxyModel>
#include <QListView>
#include <QPersistentModelIndex>
#include <QTest>

namespace zoravi::test {

QListView* listView(QFileDialog* dialog)
{
    return dialog->findChild<QListView*>(QStringLiteral("listView"));
}

QModelIndex viewIndex(QFileDialog* dialog, const QString& path)
{
    const QModelIndex index = dialog->findChild<QFileSystemModel*>()->index(path);
    return dialog->proxyModel() ? dialog->proxyModel()->mapFromSource(index) : index;
}

QStringList listedNames(QFileDialog* dialog)
{
    QStringList names;
    QListView* view = listView(dialog);
    for (int row = 0; row < view->model()->rowCount(view->rootIndex()); ++row)
        names.append(view->model()->index(row, 0, view->rootIndex()).data().toString());
    names.sort();
    return names;
}

void selectEntries(QFileDialog* dialog, const QStringList& paths)
{
    QListView* view = listView(dialog);
    Qt::KeyboardModifiers modifiers = Qt::NoModifier;
    for (const QString& path : paths) {
        // The model lists a folder in batches and sorts each one in while the wait runs: the entry's row is followed
        // through that, so the click lands on it and not on whatever row it had before.
        const QPersistentModelIndex index(viewIndex(dialog, path));
        QVERIFY2(QTest::qWaitFor([&] { return view->visualRect(index).isValid(); }, zoravi::test::HangGuardMs), qPrintable(path));
        QTest::mouseClick(view->viewport(), Qt::LeftButton, modifiers, view->visualRect(index).center());
        modifiers = Qt::ControlModifier;
    }
}

}  // namespace zoravi::test
