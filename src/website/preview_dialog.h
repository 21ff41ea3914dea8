// The large preview of one image-search result: a frameless, rounded, themed window with its own title bar, the
// query image beside a zoomable canvas, zoom controls, previous/next over the rows it was given, the download
// controls, the original-site button and a status line. Shows the best picture already in memory at once and
// swaps in the large preview when it arrives, keeping the view unless it follows the window. Deletes itself when
// closed.
#pragma once

#include <QDialog>
#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <QSize>
#include <QString>

class QLabel;
class QPushButton;
class QToolButton;

namespace zoravi {
class Canvas;
}

namespace zoravi::website {

class DownloadActions;
class DownloadController;
class ThumbnailLoader;
class ThumbnailScaler;

class PreviewDialog : public QDialog {
    Q_OBJECT

public:
    PreviewDialog(ThumbnailLoader& loader, DownloadController& downloads, const QString& search,
                  const QJsonArray& rows, int index, const QImage& queryImage, QWidget* parent = nullptr);
    ~PreviewDialog() override;

    // Read-only state for tests.
    int index() const { return m_index; }
    bool fitMode() const { return m_fitMode; }
    const QImage& previewImage() const { return m_previewImage; }
    const QString& caption() const { return m_caption; }

signals:
    void sourceRequested(const QString& search, const QJsonObject& row, QWidget* anchor);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool nativeEvent(const QByteArray& eventType, void* message, qintptr* result) override;
    void changeEvent(QEvent* event) override;

private:
    void showRow(int i);
    void setPreviewImage(const QImage& image);
    void refreshHeader();
    void updateWindowButtons();
    void applyStyle();
    QString currentRef() const;
    void previewReady(const QString& ref, bool large, const QImage& image);
    void fit();
    void zoomBy(int direction);
    void actualPixels();
    void openOriginalSite();
    void schedulePlacement();

    ThumbnailLoader& m_loader;
    DownloadController& m_downloads;
    QString m_searchId;
    QJsonArray m_rows;
    int m_index = 0;
    QImage m_queryImage;
    QImage m_previewImage;
    QString m_caption;
    QWidget* m_titleBar = nullptr;
    Canvas* m_canvas = nullptr;
    QLabel* m_queryLabel = nullptr;
    QLabel* m_titleLabel = nullptr;
    QLabel* m_statusLabel = nullptr;
    QLabel* m_zoomLabel = nullptr;
    QPushButton* m_previousButton = nullptr;
    QPushButton* m_nextButton = nullptr;
    QPushButton* m_fitButton = nullptr;
    QPushButton* m_pixelsButton = nullptr;
    QPushButton* m_originalSiteButton = nullptr;
    DownloadActions* m_downloadActions = nullptr;
    ThumbnailScaler* m_queryScaler = nullptr;
    QSize m_queryTarget;
    QToolButton* m_maximizeButton = nullptr;
    QToolButton* m_zoomInButton = nullptr;
    QToolButton* m_zoomOutButton = nullptr;
    bool m_fitMode = true;
    bool m_fitting = false;
    bool m_placed = false;
};

}  // namespace zoravi::website
