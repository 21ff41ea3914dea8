// The results page of the image-search workspace: holds every row of the current search, filters them by website
// and match kind off the GUI thread, cuts the selection into pages for the card viewport, and shows a status line
// above the cards and a pager below them. Opens the large preview of a card and passes original-site requests on.
#pragma once

#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QWidget>

class QComboBox;
class QGridLayout;
class QLabel;
class QPushButton;
class QSpinBox;

namespace zoravi::website {

class DownloadController;
class ResultSelector;
class ResultsViewport;
class ThumbnailLoader;
struct ResultSelection;

class ResultsView : public QWidget {
    Q_OBJECT

public:
    ResultsView(ThumbnailLoader& loader, DownloadController& downloads, QWidget* parent = nullptr);
    ~ResultsView() override;

    void setResults(const QString& searchId, const QJsonArray& rows, const QImage& queryImage);
    // The normalised poll reply of the current search.
    void applyReply(const QJsonObject& reply);
    void setStatus(const QString& text, bool running);
    void setTiming(const QString& text);
    void setWebsiteFilter(const QString& key);
    // "", "match" or "similar"; anything else is ignored.
    void setMatchFilter(const QString& kind);
    void clear();
    // Selects again off the GUI thread; only the newest call's result is shown.
    void rebuild();

    // Read-only state for tests.
    int page() const { return m_page; }
    const QJsonArray& selection() const { return m_selection; }
    ResultsViewport* viewport() const { return m_viewport; }

signals:
    void sourceRequested(const QString& search, const QJsonObject& row, QWidget* anchor);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void applySelection(const ResultSelection& selection);
    void showPage(int pageSize);
    void updateStatus();
    void openPreview(int index);
    void previewRequested(const QString& ref);
    void prefetchNextPage();
    void closePreviews();
    int pageSize() const;
    void applyStyle();

    ThumbnailLoader& m_loader;
    DownloadController& m_downloads;
    ResultSelector* m_selector;
    ResultsViewport* m_viewport = nullptr;
    QString m_searchId;
    QString m_websiteFilter;
    QString m_matchFilter;
    QString m_shownSearchId;
    QString m_timingText;
    QString m_statusText;
    QByteArray m_pageKey;
    QJsonArray m_rows;
    QJsonArray m_selection;
    QJsonArray m_shownSelection;
    QImage m_queryImage;
    int m_counts[3] = { 0, 0, 0 };  // match, similar, plain
    QGridLayout* m_pagerLayout = nullptr;
    QWidget* m_pageNavigation = nullptr;
    QWidget* m_pageSizeGroup = nullptr;
    QLabel* m_statusLabel = nullptr;
    QLabel* m_pageInfo = nullptr;
    QPushButton* m_previous = nullptr;
    QPushButton* m_next = nullptr;
    QComboBox* m_pageSize = nullptr;
    QSpinBox* m_pageSpin = nullptr;
    int m_page = 1;
    bool m_tagSearch = false;
    bool m_grouped = false;
    bool m_running = false;
};

}  // namespace zoravi::website
