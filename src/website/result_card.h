// The tile of one image-search result: its thumbnail as a large clickable image (scaled off the GUI thread to the
// image area's device pixels), the file name (a click copies it without its extension), the website it comes
// from, the download controls and the original-site button; exact matches get a blue outline.
#pragma once

#include <QImage>
#include <QJsonObject>
#include <QSize>
#include <QString>
#include <QWidget>

class QLabel;
class QPushButton;

namespace zoravi::website {

class DownloadActions;
class DownloadController;
class ThumbnailScaler;

class ResultCard : public QWidget {
    Q_OBJECT

public:
    static constexpr int MinimumImageHeight = 155;

    ResultCard(const QJsonObject& row, DownloadController& downloads, QWidget* parent = nullptr);
    ~ResultCard() override;

    // Shows another or a changed row; the picture stays when the ref (same search) or the thumbnail address is
    // unchanged.
    void setResult(const QString& searchId, const QJsonObject& row);
    // A newer version of the same result; ignored for another ref.
    void refresh(const QJsonObject& row);
    void setSearch(const QString& searchId);
    void setCardWidth(int width);
    // Null when loading failed; a shown picture is never replaced by a failure.
    void setThumbnail(const QImage& image);
    void updatePreview();

    const QJsonObject& row() const { return m_row; }
    const QString& searchId() const { return m_searchId; }
    const QImage& thumbnail() const { return m_image; }
    // Device-pixel size of the last scaling request, (-1, -1) when none.
    QSize scaledSize() const { return m_scaledSize; }

signals:
    void preview();
    void sourceRequested();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void copyName();
    void applyTheme();
    void showWebsite();
    void dropPicture();

    QJsonObject m_row;
    QString m_searchId;
    QImage m_image;
    QSize m_scaledSize { -1, -1 };
    qint64 m_scaledKey = 0;
    QPushButton* m_imageButton;
    QPushButton* m_nameButton;
    QLabel* m_websiteLabel;
    DownloadActions* m_downloadActions;
    QPushButton* m_originalSite;
    ThumbnailScaler* m_scaler;
};

// The name without its last extension: "a.b.tif" -> "a.b", ".tif" -> "".
QString nameWithoutExtension(const QString& name);

}  // namespace zoravi::website
