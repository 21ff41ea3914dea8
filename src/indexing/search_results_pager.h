// Turns a complete result list (paged on demand, never copied whole) into presence-checked pages of 500: a row
// "上一页", "n / m", "下一页" that shows only when there is more than one page, and the signal pageReady with the
// page's files and a summary text.
#pragma once

#include "indexing/path_results.h"

#include <QStringList>
#include <QWidget>

class QLabel;
class QPushButton;

namespace zoravi {

class FilePresenceProbe;

class SearchResultsPager : public QWidget {
    Q_OBJECT

public:
    SearchResultsPager(QWidget* parent, bool directoryMode);

    void setResults(const zoravi::PathResults& files);
    void setResults(const QStringList& files) { setResults(PathResults(files)); }
    void showPage(int page);
    void clear();
    void setAllFileTypes(bool all);

    static constexpr int pageSize = 500;

signals:
    void pageReady(const QStringList& files, const QString& status);

private:
    void onChecked(const zoravi::PathResults& remaining, bool changed);

    PathResults results;
    QLabel* pageLabel = nullptr;
    QPushButton* previousButton = nullptr;
    QPushButton* nextButton = nullptr;
    FilePresenceProbe* probe = nullptr;
    int currentPage = 0;
    bool directoryMode = false;
    bool allFileTypes = true;
};

}  // namespace zoravi
