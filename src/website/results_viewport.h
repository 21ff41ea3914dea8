// The scrolling card grid of the results page: one page of result rows at a time, laid out in equal cards whose
// column count follows the width, optionally under match-kind headings. Cards exist only for the rows in and next
// to the visible band, are created a few per pass, kept in a bounded pool keyed by result ref and re-used by ref
// and, across searches, by thumbnail address. Feeds the window's rows to the thumbnail loader, visible ones first.
#pragma once

#include <QHash>
#include <QJsonArray>
#include <QList>
#include <QScrollArea>
#include <QSet>
#include <QString>

#include <array>

class QLabel;
class QJsonObject;

namespace zoravi::website {

class DownloadController;
class ResultCard;
class ThumbnailLoader;

class ResultsViewport : public QScrollArea {
    Q_OBJECT

public:
    // One run of consecutive rows of one kind: 0 match, 1 similar, 2 plain (also its heading label's index).
    struct Group {
        int kind = 2;
        int first = 0;
        int count = 0;
        int top = 0;      // content y of the group's top edge
        int heading = 0;  // 0 without heading, else its height after layout (1 before the first)
    };

    static constexpr int MinPoolSize = 80;
    static constexpr int CardsPerPass = 4;
    // Larger pages are indexed on a thread of their own.
    static constexpr qsizetype InlineIndexRows = 8192;
    static constexpr int HorizontalGap = 8;
    static constexpr int VerticalGap = 6;

    ResultsViewport(ThumbnailLoader& loader, DownloadController& downloads, QWidget* parent = nullptr);
    ~ResultsViewport() override;

    // counts: match, similar and plain rows of the selection; keepScroll keeps the vertical position.
    void setResults(const QString& searchId, const QJsonArray& rows, bool grouped, const int counts[3],
                    bool keepScroll);
    void clear();
    void setRunning(bool running);
    void setTimingText(const QString& text);

    // Read-only state for tests and the benchmark.
    int columns() const { return m_columns; }
    int cardWidth() const { return m_cardWidth; }
    int cardHeight() const { return m_cardHeight; }
    int poolSize() const { return int(m_cards.size()); }
    const QList<Group>& groups() const { return m_groups; }
    const QJsonArray& windowRows() const { return m_windowRows; }
    ResultCard* cardFor(const QString& ref) const { return m_cards.value(ref); }
    QRect cardRect(int index) const;
    bool isSettled() const { return m_settled; }
    // Rows of the settled page still to be handed to the loader.
    qsizetype backgroundRowsLeft() const { return m_backgroundOrder.size() - m_backgroundNext; }
    bool isUpdateScheduled() const { return m_updateScheduled; }

signals:
    void previewRequested(const QString& ref);
    void sourceRequested(const QString& search, const QJsonObject& row, QWidget* anchor);
    void windowSettled();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    // What a page's rows say about its layout: the row of each ref, the runs of one kind, and the last row of
    // each thumbnail address (for re-using a card across searches).
    struct PageIndex {
        QHash<QString, int> refIndex;
        QList<Group> groups;
        QHash<QString, int> byAddress;
    };
    static PageIndex indexPage(const QJsonArray& rows, bool grouped);
    void applyIndex(PageIndex index, int scroll);
    void scheduleUpdate();
    void updatePass();
    void layoutContent();
    QList<int> windowIndexes() const;
    ResultCard* createCard(const QJsonObject& row);
    void release(const QString& ref);
    void trim();
    void settleCheck();
    void feedBackground(quint64 generation);
    void stopBackground();
    void thumbnailArrived(const QString& ref, bool large, const QImage& image);
    void refreshHeadings();

    ThumbnailLoader& m_loader;
    DownloadController& m_downloads;
    QWidget* m_content;
    ResultCard* m_templateCard;
    QLabel* m_placeholder;
    std::array<QLabel*, 3> m_groupLabels {};
    QList<Group> m_groups;
    QJsonArray m_rows;
    QJsonArray m_windowRows;
    QString m_searchId;
    QString m_timingText;
    QHash<QString, int> m_refIndex;
    QHash<QString, ResultCard*> m_cards;
    QList<QString> m_cardOrder;
    QSet<QString> m_windowRefs;
    QSet<QString> m_readyRefs;
    QList<int> m_backgroundOrder;
    qsizetype m_backgroundNext = 0;
    quint64 m_backgroundGeneration = 0;
    quint64 m_indexGeneration = 0;
    int m_columns = 1;
    int m_cardWidth = 170;
    int m_cardHeight = 220;
    int m_measuredWidth = -1;
    bool m_updateScheduled = false;
    bool m_running = false;
    bool m_settled = false;
};

}  // namespace zoravi::website
