// The image-search panel of the workflow dock: the upload area that starts a search, the prompt-word search, the
// match-kind filter buttons with their counts and one chip per website of the current search. It keeps only the
// two filters; the workspace pushes the search state in after every change and passes the signals on.
#pragma once

#include "website/result_records.h"

#include <QImage>
#include <QList>
#include <QString>
#include <QWidget>

class QGridLayout;
class QPushButton;

namespace zoravi::website {

class TagSearchControls;

class SearchPanel : public QWidget {
    Q_OBJECT

public:
    explicit SearchPanel(QWidget* parent = nullptr);

    // status: "idle", "running", "complete" or "partial".
    void setState(bool running, bool signedIn, const QImage& queryImage, const QList<Source>& sources,
                  const QString& status);
    void setSources(const QList<Source>& sources, const QString& status);
    void setSearchMode(const QString& mode);
    void showMatchFilters();
    // Empties both filters without a signal: the results view clears its own.
    void resetFilters();
    void clearTagQuery();

    const QString& websiteFilter() const { return m_websiteFilter; }
    const QString& matchFilterKind() const { return m_matchFilter; }

signals:
    void choose();
    void tags(const QString& query);
    void filter(const QString& key);
    void matchFilter(const QString& kind);
    void searchModeChanged(const QString& mode);

private:
    void chipClicked(int index);
    void matchClicked(const QString& kind);
    void updateMatchButtons();
    void refreshChecks();
    void applyStyle();

    QPushButton* m_upload;
    qint64 m_queryImageKey = 0;
    QGridLayout* m_chipGrid;
    TagSearchControls* m_tagControls;
    QList<QPushButton*> m_chips;
    QList<Source> m_sources;
    QList<QPushButton*> m_matchButtons;
    QList<QPushButton*> m_modeButtons;
    QString m_matchFilter;
    QString m_websiteFilter;
    bool m_ready = false;
};

}  // namespace zoravi::website
