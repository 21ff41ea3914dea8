/*
 * Steps through a result list one page at a time. New results and button clicks both end in
 * showPage, which corrects the page number, updates the row and sets the probe on that page's
 * range. The probe answers through onChecked, which either takes over a shortened list and starts
 * again or emits pageReady. Both sides work on results and currentPage, so the two must change
 * together.
 */
#include "indexing/search_results_pager.h"

#include "indexing/file_presence_probe.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

namespace zoravi {

namespace {

constexpr int probeIntervalMs = 1000;

// Rounds up: 0 results give 0 pages, 500 give 1 and 501 give 2.
int pageCount(qsizetype results)
{
    return int((results + SearchResultsPager::pageSize - 1) / SearchResultsPager::pageSize);
}

}  // namespace

SearchResultsPager::SearchResultsPager(QWidget* parent, bool directoryMode)
    : QWidget(parent)
    , directoryMode(directoryMode)
{
    if (directoryMode) {
        setObjectName(QStringLiteral("directorySearchPager"));
        setToolTip(QStringLiteral("搜索当前文件夹及所有子目录，每页显示500项，可翻页查看全部。"));
    } else {
        setObjectName(QStringLiteral("globalSearchPager"));
        setToolTip(QStringLiteral("每页显示500个匹配文件，可翻页查看全部；右上角文件名筛选只筛选当前页。"));
    }
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    previousButton = new QPushButton(QStringLiteral("上一页"), this);
    nextButton = new QPushButton(QStringLiteral("下一页"), this);
    previousButton->setObjectName(directoryMode ? QStringLiteral("directorySearchPrevious")
                                                : QStringLiteral("globalSearchPrevious"));
    nextButton->setObjectName(directoryMode ? QStringLiteral("directorySearchNext") : QStringLiteral("globalSearchNext"));
    previousButton->setMinimumSize(64, 28);
    nextButton->setMinimumSize(64, 28);
    pageLabel = new QLabel(this);
    pageLabel->setAlignment(Qt::AlignCenter);
    layout->addWidget(previousButton, 0);
    layout->addWidget(pageLabel, 1);
    layout->addWidget(nextButton, 0);
    connect(previousButton, &QPushButton::clicked, this, [this] { showPage(currentPage - 1); });
    connect(nextButton, &QPushButton::clicked, this, [this] { showPage(currentPage + 1); });
    probe = new FilePresenceProbe(this, probeIntervalMs);
    connect(probe, &FilePresenceProbe::checked, this, &SearchResultsPager::onChecked);
    hide();
}

void SearchResultsPager::setResults(const PathResults& files)
{
    results = files;
    // Keeps the page number across lists, so a refresh stays where the user was; call clear()
    // first to start at page 1.
    showPage(currentPage);
}

void SearchResultsPager::showPage(int page)
{
    const int pages = pageCount(results.size());
    // An empty list counts as one page here, which keeps the clamp's upper bound at 0 rather than
    // -1 and makes the label read "1 / 1". With 1200 results, page 7 becomes index 2.
    const int shownPages = std::max(pages, 1);
    currentPage = std::clamp(page, 0, shownPages - 1);
    previousButton->setEnabled(currentPage > 0);
    nextButton->setEnabled(currentPage + 1 < shownPages);
    pageLabel->setText(QStringLiteral("%1 / %2").arg(currentPage + 1).arg(shownPages));
    setVisible(pages > 1);
    // The page is delivered by the probe's first check, never from here.
    probe->watch(results, currentPage * pageSize, pageSize);
}

void SearchResultsPager::clear()
{
    probe->cancel();
    results = {};
    currentPage = 0;
    hide();
}

void SearchResultsPager::setAllFileTypes(bool all)
{
    // Affects only the wording of the summary, from the next pageReady on.
    allFileTypes = all;
}

void SearchResultsPager::onChecked(const PathResults& remaining, bool changed)
{
    if (changed) {
        // Vanished files leave the whole list; the page is filled up from the following results.
        results = remaining;
        // The shorter list may have lost its last page: 501 results shown at index 1 drop to 500,
        // and the clamp moves back to index 0. Nothing is emitted until a check reports no change.
        showPage(currentPage);
        return;
    }
    const qsizetype n = results.size();
    const qsizetype start = qsizetype(currentPage) * pageSize;
    QString summary;
    if (directoryMode)
        summary = allFileTypes ? QStringLiteral("找到 %1 项（含子目录）") : QStringLiteral("找到 %1 项（含子目录，仅图像）");
    else
        summary = allFileTypes ? QStringLiteral("找到 %1 个文件（全电脑，所有类型）")
                               : QStringLiteral("找到 %1 张图片（全电脑，仅图像）");
    summary = summary.arg(n);
    // With 1200 results, index 2 starts at 1000 and reads 1001–1200.
    if (pageCount(n) > 1)
        summary += QStringLiteral(" · 当前 %1–%2").arg(start + 1).arg(std::min(n, start + pageSize));
    emit pageReady(results.page(start, pageSize), summary);
}

}  // namespace zoravi

#include "moc_search_results_pager.cpp"
