// Hides, in the dock's list and its gallery twin alike, every row whose name does not contain the filter text;
// keeps the count of shown rows, reports it once per event-loop turn, and keeps hidden rows out of the selection.
#pragma once

#include <QObject>
#include <QTimer>

class QListView;
class QListWidget;

namespace zoravi {

class FolderGalleryFilter : public QObject {
    Q_OBJECT

public:
    FolderGalleryFilter(QListWidget* list, QListView* galleryView, QObject* parent = nullptr);

    // Typing is filtered 120 ms after the last change; clearing takes effect on the next turn.
    void setFilterText(const QString& text);
    QString filterText() const { return text; }
    // The wait before the text is applied, in milliseconds; -1 when nothing waits.
    int pendingFilterDelay() const { return debounceTimer.isActive() ? debounceTimer.interval() : -1; }

signals:
    void countsChanged(int visible, int total);

private:
    void applyFilter(int first, int last, bool fresh);
    void refilterAll();
    void deselectHidden();
    void scheduleCounts();
    bool matches(int row) const;
    void setHidden(int row, bool hidden);
    // The list resets its model while it is being destroyed; from then on there is no list to filter.
    bool listAlive() const;

    QListWidget* list;
    QObject* listObject;
    QListView* galleryView;
    QString text;
    QTimer debounceTimer;
    QTimer countsTimer;
    int shownCount = 0;
    bool deselecting = false;
};

}  // namespace zoravi
