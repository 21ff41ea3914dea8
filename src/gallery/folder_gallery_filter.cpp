/*
 * Keeps row visibility in step with the filter text as the text, the rows or their names change.
 * The list's own hidden flags serve as the record of what is shown, and shownCount must follow
 * every change of them. All paths meet in applyFilter, which judges rows, mirrors the result to
 * the gallery, cleans the selection and schedules one report.
 */
#include "gallery/folder_gallery_filter.h"

#include <QItemSelectionModel>
#include <QListView>
#include <QListWidget>

namespace zoravi {

FolderGalleryFilter::FolderGalleryFilter(QListWidget* list, QListView* galleryView, QObject* parent)
    : QObject(parent), list(list), listObject(list), galleryView(galleryView)
{
    debounceTimer.setSingleShot(true);
    countsTimer.setSingleShot(true);
    connect(&debounceTimer, &QTimer::timeout, this, &FolderGalleryFilter::refilterAll);
    // Reads the counts when the timer fires, so a burst of changes sends one signal with the final
    // numbers.
    connect(&countsTimer, &QTimer::timeout, this, [this] { emit countsChanged(shownCount, this->list->count()); });

    QAbstractItemModel* model = list->model();
    connect(model, &QAbstractItemModel::rowsInserted, this,
            [this](const QModelIndex&, int first, int last) { applyFilter(first, last, true); });
    // Counted before the removal, while the hidden flags of the leaving rows can still be read.
    connect(model, &QAbstractItemModel::rowsAboutToBeRemoved, this, [this](const QModelIndex&, int first, int last) {
        if (!listAlive())
            return;
        for (int row = first; row <= last; ++row) {
            if (!this->list->isRowHidden(row))
                --shownCount;
        }
    });
    connect(model, &QAbstractItemModel::rowsRemoved, this, &FolderGalleryFilter::scheduleCounts);
    connect(model, &QAbstractItemModel::modelReset, this, &FolderGalleryFilter::refilterAll);
    connect(model, &QAbstractItemModel::dataChanged, this,
            [this](const QModelIndex& topLeft, const QModelIndex& bottomRight, const QList<int>& roles) {
                // An empty role list means that anything may have changed.
                if (roles.isEmpty() || roles.contains(Qt::DisplayRole) || roles.contains(Qt::UserRole))
                    applyFilter(topLeft.row(), bottomRight.row(), false);
            });
    connect(list->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &FolderGalleryFilter::deselectHidden);
    shownCount = 0;
    applyFilter(0, list->count() - 1, true);
}

void FolderGalleryFilter::setFilterText(const QString& newText)
{
    text = newText.trimmed();
    debounceTimer.start(text.isEmpty() ? 0 : 120);
}

bool FolderGalleryFilter::matches(int row) const
{
    return text.isEmpty() || list->item(row)->text().contains(text, Qt::CaseInsensitive);
}

void FolderGalleryFilter::setHidden(int row, bool hidden)
{
    // Each call re-arms the view's layout timer: rows that keep their state are left alone.
    if (list->isRowHidden(row) != hidden)
        list->setRowHidden(row, hidden);
    if (galleryView && galleryView->isRowHidden(row) != hidden)
        galleryView->setRowHidden(row, hidden);
}

bool FolderGalleryFilter::listAlive() const
{
    // While a base class destructor runs, the object's meta-object is that of the base, so the
    // cast fails although the pointer is still set.
    return qobject_cast<const QListWidget*>(listObject) != nullptr;
}

// fresh says that the rows are not yet part of shownCount. Otherwise a shown row is first taken
// out and then judged again: with 10 shown, a rename that no longer matches leaves 9. An empty
// range changes no row but still schedules a report.
void FolderGalleryFilter::applyFilter(int first, int last, bool fresh)
{
    if (!listAlive())
        return;
    for (int row = first; row <= last; ++row) {
        if (!list->item(row))
            continue;
        if (!fresh && !list->isRowHidden(row))
            --shownCount;
        const bool shown = matches(row);
        setHidden(row, !shown);
        if (shown)
            ++shownCount;
    }
    deselectHidden();
    scheduleCounts();
}

void FolderGalleryFilter::refilterAll()
{
    if (!listAlive())
        return;
    shownCount = 0;
    applyFilter(0, list->count() - 1, true);
}

void FolderGalleryFilter::deselectHidden()
{
    if (deselecting || !listAlive())
        return;
    QItemSelectionModel* selection = list->selectionModel();
    QItemSelection hidden;
    for (const QModelIndex& index : selection->selectedIndexes()) {
        if (list->isRowHidden(index.row()))
            hidden.select(index, index);
    }
    if (hidden.isEmpty())
        return;
    // Deselecting emits selectionChanged, which leads straight back here; the flag ends that
    // round.
    deselecting = true;
    selection->select(hidden, QItemSelectionModel::Deselect);
    deselecting = false;
}

void FolderGalleryFilter::scheduleCounts()
{
    if (!countsTimer.isActive())
        countsTimer.start(0);
}

}  // namespace zoravi

#include "moc_folder_gallery_filter.cpp"
