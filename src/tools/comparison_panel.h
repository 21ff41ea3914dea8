// Gathers two to eight image files for a side-by-side comparison: tiles with thumbnails (made one at a time on
// the application-wide pool), empty tiles that open a file dialog, a remove button over the hovered tile, and the
// start button that asks for the comparison. The comparison itself is shown elsewhere.
#pragma once

#include <QFutureWatcher>
#include <QImage>
#include <QStringList>
#include <QWidget>

class QLabel;
class QListWidgetItem;
class QPushButton;

namespace zoravi {

class FolderImageList;

class ComparisonPanel : public QWidget {
    Q_OBJECT

public:
    explicit ComparisonPanel(QWidget* parent = nullptr);

    // Adds the existing image files among paths, up to eight in all; the others are counted in the status text,
    // paths already listed are skipped silently.
    void addFiles(const QStringList& paths);
    // The paths of the file tiles, in row order.
    QStringList files() const;

    bool eventFilter(QObject* watched, QEvent* event) override;

signals:
    void compareRequested(QStringList files);

private:
    void refresh(int notAdded);
    int placeholderRow() const;
    void makePlaceholder(QListWidgetItem* item);
    void openFileDialog(int row);
    void removeRow(int row);
    void clear();
    void onItemClicked(QListWidgetItem* item);
    void startNextCompareThumbnail();
    void onThumbnailFinished();
    void updateThumbnailGrid();
    void updateRemoveOverlay(const QPoint& position);
    void hideRemoveOverlay();

    QLabel* statusLabel;
    FolderImageList* fileList;
    QPushButton* startButton;
    QPushButton* removeOverlay;
    int hoverRow = -1;
    int targetRow = -1;
    QFutureWatcher<QImage>* thumbnailWatcher;
    QStringList thumbnailQueue;
    QString thumbnailPath;
};

}  // namespace zoravi
