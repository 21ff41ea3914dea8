// The download control of one search result, shown on result cards and in the preview dialog: a primary button
// that downloads the original, shows the progress ring and cancels, or copies the saved file; and a folder button,
// present while a saved file exists, that opens its folder. All state comes from the download controller.
#pragma once

#include <QColor>
#include <QIcon>
#include <QJsonObject>
#include <QString>
#include <QWidget>

class QToolButton;

namespace zoravi::website {

class DownloadController;

class DownloadActions : public QWidget {
    Q_OBJECT

public:
    DownloadActions(DownloadController& controller, QWidget* parent = nullptr);
    ~DownloadActions() override;

    void setResult(const QString& searchId, const QJsonObject& row);

private:
    void refresh(bool pending, const QString& message);
    void activate();
    void openFolder();
    void applyTheme();

    DownloadController& m_controller;
    QString m_searchId;
    QString m_ref;
    QJsonObject m_row;
    QToolButton* m_primary;
    QToolButton* m_folder;
};

// The control's line icons: 0 download, 1 copy, 2 folder, 3 progress ring with stop (percent < 0: open 270°
// arc), 4 globe.
QIcon actionIcon(int kind, const QColor& color, double devicePixelRatio, int percent);
// The globe of the result card's original-site button, in the theme's text colour.
QIcon originalSiteIcon(double devicePixelRatio);

}  // namespace zoravi::website
