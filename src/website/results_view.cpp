/*
 * Shows one page of a search's results under a status line, with a pager below. Changes to the
 * rows, a filter, the page or the page size go through rebuild(), which has the selector filter
 * and order the rows on a worker; applySelection() then clamps the page and showPage() passes its
 * rows to the viewport. Until that answer arrives the viewport may still show the page before, so
 * the selection and search id on show are kept apart from the newest ones, and previews open from
 * the shown pair.
 */
#include "website/results_view.h"

#include "ui_theme/controller.h"
#include "ui_theme/style_sheets.h"
#include "ui_theme/theme.h"
#include "website/preview_dialog.h"
#include "website/result_records.h"
#include "website/result_selector.h"
#include "website/results_viewport.h"
#include "website/thumbnail_loader.h"

#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QJsonDocument>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>

namespace zoravi::website {
namespace {

// Below this width resizeEvent() puts the page size group on a second row.
constexpr int NarrowWidth = 520;
constexpr int MaxNextPagePrefetch = 12;

}  // namespace

ResultsView::ResultsView(ThumbnailLoader& loader, DownloadController& downloads, QWidget* parent)
    : QWidget(parent)
    , m_loader(loader)
    , m_downloads(downloads)
    , m_selector(new ResultSelector(this))
{
    setObjectName(QStringLiteral("websiteSearchResults"));
    // Drops are the workspace's: its application filter sees them first.
    setAcceptDrops(true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 10, 10, 4);
    layout->setSpacing(4);

    m_statusLabel = new QLabel(QStringLiteral("选择或粘贴图片，即可搜索网站图库"), this);
    m_statusLabel->setObjectName(QStringLiteral("websiteSearchStatus"));
    m_statusLabel->setWordWrap(true);
    // Status texts carry service error details.
    m_statusLabel->setTextFormat(Qt::PlainText);
    layout->addWidget(m_statusLabel);

    m_viewport = new ResultsViewport(m_loader, m_downloads, this);
    layout->addWidget(m_viewport, 1);
    connect(m_viewport, &ResultsViewport::sourceRequested, this, &ResultsView::sourceRequested);
    connect(m_viewport, &ResultsViewport::previewRequested, this, &ResultsView::previewRequested);
    connect(m_viewport, &ResultsViewport::windowSettled, this, &ResultsView::prefetchNextPage);

    auto* pager = new QWidget(this);
    m_pagerLayout = new QGridLayout(pager);
    m_pagerLayout->setContentsMargins(0, 0, 0, 0);
    m_pagerLayout->setSpacing(4);
    m_pagerLayout->setAlignment(Qt::AlignCenter);

    m_pageNavigation = new QWidget(pager);
    auto* navigation = new QHBoxLayout(m_pageNavigation);
    navigation->setContentsMargins(0, 0, 0, 0);
    navigation->addStretch();
    m_previous = new QPushButton(QStringLiteral("‹"), m_pageNavigation);
    m_previous->setObjectName(QStringLiteral("websitePreviousPage"));
    m_previous->setToolTip(QStringLiteral("上一页"));
    navigation->addWidget(m_previous);
    m_pageSpin = new QSpinBox(m_pageNavigation);
    m_pageSpin->setObjectName(QStringLiteral("websitePage"));
    m_pageSpin->setRange(1, 1);
    m_pageSpin->setPrefix(QStringLiteral("第 "));
    m_pageSpin->setSuffix(QStringLiteral(" 页"));
    navigation->addWidget(m_pageSpin);
    m_next = new QPushButton(QStringLiteral("›"), m_pageNavigation);
    m_next->setObjectName(QStringLiteral("websiteNextPage"));
    m_next->setToolTip(QStringLiteral("下一页"));
    navigation->addWidget(m_next);
    navigation->addStretch();

    // A widget of its own, so that resizeEvent() can move the label and the box together.
    m_pageSizeGroup = new QWidget(pager);
    auto* sizeLayout = new QHBoxLayout(m_pageSizeGroup);
    sizeLayout->setContentsMargins(0, 0, 0, 0);
    sizeLayout->addStretch();
    m_pageInfo = new QLabel(m_pageSizeGroup);
    m_pageInfo->setObjectName(QStringLiteral("websitePageInfo"));
    sizeLayout->addWidget(m_pageInfo);
    m_pageSize = new QComboBox(m_pageSizeGroup);
    m_pageSize->setObjectName(QStringLiteral("websitePageSize"));
    sizeLayout->addWidget(m_pageSize);
    sizeLayout->addStretch();

    m_pagerLayout->addWidget(m_pageNavigation, 0, 0);
    m_pagerLayout->addWidget(m_pageSizeGroup, 0, 1);
    layout->addWidget(pager);

    for (int size : { 18, 36, 54, 108 })
        m_pageSize->addItem(QStringLiteral("每页 %1 张").arg(size), size);
    // Index 2 is 54, which is also the fallback of displayBatchSize(). It is set before the signal
    // is connected, so it starts no rebuild.
    m_pageSize->setCurrentIndex(2);

    // The page is not checked here: applySelection() enables the buttons only where a page exists,
    // and clamps m_page if quick clicks run past the end.
    connect(m_previous, &QPushButton::clicked, this, [this] {
        --m_page;
        rebuild();
    });
    connect(m_next, &QPushButton::clicked, this, [this] {
        ++m_page;
        rebuild();
    });
    connect(m_pageSpin, &QSpinBox::valueChanged, this, [this](int value) {
        m_page = value;
        rebuild();
    });
    // Another size puts other rows on each page, so paging starts over. This also runs when
    // applyReply() changes the index.
    connect(m_pageSize, &QComboBox::currentIndexChanged, this, [this] {
        m_page = 1;
        rebuild();
    });

    ui_theme::installThemeHook(this, [this] { applyStyle(); });
    // Run with no rows yet, this gives the pager its first state: one page and both buttons
    // disabled.
    rebuild();
}

ResultsView::~ResultsView()
{
    // The selector's worker may still be running; its answer must not reach a half-destroyed view.
    m_selector->cancel();
}

void ResultsView::applyStyle()
{
    setStyleSheet(ui_theme::styleSheet() + scrollBarStyleSheet(QStringLiteral("#websiteResultsScroll"), -1)
                  + QStringLiteral("#websiteSearchResults,#websiteResultsScroll,#websiteResultsViewport,"
                                   "#websiteResultsContent{background:transparent;border:0;}")
                  + QStringLiteral("QLabel[resultGroup=\"true\"]{color:%1;font-size:15px;font-weight:600;"
                                   "padding:10px 5px 4px;}")
                        .arg(ui_theme::colors().statusSuccess));
}

int ResultsView::pageSize() const
{
    // The lower bound of 1 keeps applySelection() from dividing by zero if the box has no usable
    // data.
    return std::max(1, m_pageSize->currentData().toInt());
}

void ResultsView::rebuild()
{
    // m_tagSearch is passed as keepOrder: the rows of a tag search stay in the order they came in,
    // others are grouped by match kind. Calls in quick succession are fine, since only the newest
    // one is answered.
    m_selector->select(m_rows, m_websiteFilter, m_matchFilter, m_tagSearch,
                       [this](ResultSelection selection) { applySelection(selection); });
}

void ResultsView::applySelection(const ResultSelection& selection)
{
    m_selection = selection.rows;
    m_counts[0] = selection.matchCount;
    m_counts[1] = selection.similarCount;
    m_counts[2] = selection.plainCount;
    m_grouped = selection.grouped;

    const int size = pageSize();
    const int count = int(m_selection.size());
    // Rounds up: 55 rows at 54 a page make 2 pages. No rows give 0, which is raised to 1 so that
    // the page range stays valid.
    int pages = (count + size - 1) / size;
    if (pages <= 0)
        pages = 1;
    // A filter or a new row set can leave fewer pages than before, so the current page falls back
    // to the last one.
    m_page = std::min(m_page, pages);
    if (m_page <= 0)
        m_page = 1;
    {
        // Without the blocker, changing the range or the value would emit valueChanged and start
        // another rebuild from inside this one.
        const QSignalBlocker blocker(m_pageSpin);
        m_pageSpin->setRange(1, pages);
        m_pageSpin->setValue(m_page);
    }
    m_previous->setEnabled(m_page > 1);
    m_next->setEnabled(m_page < pages);
    m_pageInfo->setText(QStringLiteral("/ %1 页 · %2 张").arg(pages).arg(count));

    showPage(size);
    updateStatus();
}

void ResultsView::showPage(int pageSize)
{
    // Pages count from 1: page 2 at 54 a page covers rows 54 to 107, and the last page ends at the
    // selection's size.
    const qsizetype first = qsizetype(pageSize) * (m_page - 1);
    const qsizetype end = std::min(m_selection.size(), qsizetype(pageSize) * m_page);
    // A page that is the whole selection (a display batch of up to 128,000 rows) is shared, not copied.
    QJsonArray rows;
    if (first == 0 && end == m_selection.size()) {
        rows = m_selection;
    } else {
        for (qsizetype i = first; i < end; ++i)
            rows.append(m_selection.at(i));
    }

    // The key names the page by search, filters, number, size and kind but leaves the rows out, so
    // newly arrived rows for the same page still count as the same page. Writing it as JSON keeps
    // neighbouring texts from running together.
    const QByteArray key = QJsonDocument(QJsonArray { m_searchId, m_websiteFilter, m_matchFilter, m_page, pageSize,
                                                      m_tagSearch })
                               .toJson(QJsonDocument::Compact);
    const bool samePage = key == m_pageKey;
    // Recorded together with the page handed over, so a preview opened from a tile finds the rows
    // that tile came from.
    m_shownSelection = m_selection;
    m_shownSearchId = m_searchId;
    m_pageKey = key;
    m_viewport->setResults(m_searchId, rows, m_grouped, m_counts, samePage);
    // Undoes the disabling in setResults() and clear(), now that the tiles belong to the current
    // search.
    m_viewport->setEnabled(true);
}

void ResultsView::setResults(const QString& searchId, const QJsonArray& rows, const QImage& queryImage)
{
    m_queryImage = queryImage;
    // The same id means newer rows for the search on show, so open previews and the viewport are
    // left alone. Equal rows need no rebuild, though the query image has already been replaced.
    if (searchId == m_searchId) {
        if (rows == m_rows)
            return;
        m_rows = rows;
        m_loader.setSearch(searchId, rows);
        rebuild();
        return;
    }
    m_loader.clear(true);
    closePreviews();
    // Tiles of the old search stay visible until the worker answers; disabled, they take no clicks
    // meanwhile.
    m_viewport->setEnabled(false);
    m_searchId = searchId;
    m_rows = rows;
    m_loader.setSearch(searchId, rows);
    rebuild();
}

void ResultsView::applyReply(const QJsonObject& reply)
{
    const bool tagSearch = reply.value(QLatin1String("search_kind")).toString() == QLatin1String("tags");
    // The kind decides whether rows keep their order, so a change needs a new selection even when
    // the rows are the same.
    if (tagSearch != m_tagSearch) {
        m_tagSearch = tagSearch;
        rebuild();
    }
    m_pageSize->setVisible(m_tagSearch);
    if (m_tagSearch)
        return;
    // An image search is paged by the service's display batch; the user's choice is for tag searches only.
    const int batch = displayBatchSize(reply);
    // A batch size the box does not offer is added once and found again on the next reply. The
    // index signal fires only on a real change, so repeated replies with the same batch do not
    // throw the user back to page 1.
    int item = m_pageSize->findData(batch);
    if (item < 0) {
        m_pageSize->addItem(QStringLiteral("每批 %1 张").arg(batch), batch);
        item = m_pageSize->count() - 1;
    }
    m_pageSize->setCurrentIndex(item);
}

void ResultsView::setStatus(const QString& text, bool running)
{
    // Only the step from idle to running prewarms the loader, not each status update during a
    // search.
    if (running && !m_running)
        m_loader.prewarm();
    m_running = running;
    m_statusText = text;
    updateStatus();
    m_viewport->setRunning(running);
}

void ResultsView::setTiming(const QString& text)
{
    if (text == m_timingText)
        return;
    m_timingText = text;
    m_viewport->setTimingText(text);
    updateStatus();
}

void ResultsView::setWebsiteFilter(const QString& key)
{
    // Choosing the current filter again must not reset the page.
    if (key == m_websiteFilter)
        return;
    m_websiteFilter = key;
    m_page = 1;
    rebuild();
}

void ResultsView::setMatchFilter(const QString& kind)
{
    // Anything but empty, "match" or "similar" is ignored, as no row could pass such a filter.
    if (!kind.isEmpty() && kind != QLatin1String("match") && kind != QLatin1String("similar"))
        return;
    if (kind == m_matchFilter)
        return;
    closePreviews();
    m_matchFilter = kind;
    m_page = 1;
    rebuild();
}

void ResultsView::updateStatus()
{
    QString text;
    if (m_running) {
        // The generic searching text gives way to the timing when there is one; any other status
        // is shown with the timing behind it.
        const QString base = m_statusText.startsWith(QStringLiteral("搜索中")) ? QString() : m_statusText;
        if (!base.isEmpty() && !m_timingText.isEmpty())
            text = base + QStringLiteral("  ") + m_timingText;
        else if (!base.isEmpty())
            text = base;
        else if (!m_timingText.isEmpty())
            text = m_timingText;
        else
            text = QStringLiteral("搜索中.....");
    } else if (!m_statusText.isEmpty()) {
        text = m_statusText;
        if (!m_timingText.isEmpty())
            text += QStringLiteral("  ") + m_timingText;
    } else if (!(m_grouped && !m_selection.isEmpty())) {
        // With grouped rows on show the text stays empty and the label is hidden; setTiming() has
        // passed the timing to the viewport as well.
        text = m_timingText;
    }
    m_statusLabel->setText(text);
    m_statusLabel->setVisible(!text.isEmpty());
}

void ResultsView::previewRequested(const QString& ref)
{
    // Searches the whole shown selection and not just the page, so the index fits the list given
    // to the dialog. An unknown ref opens nothing.
    for (qsizetype i = 0; i < m_shownSelection.size(); ++i) {
        if (m_shownSelection.at(i).toObject().value(QLatin1String("ref")).toString() == ref) {
            openPreview(int(i));
            return;
        }
    }
}

void ResultsView::openPreview(int index)
{
    // The view is the dialog's parent, which is how closePreviews() finds it.
    auto* dialog = new PreviewDialog(m_loader, m_downloads, m_shownSearchId, m_shownSelection, index, m_queryImage,
                                     this);
    connect(dialog, &PreviewDialog::sourceRequested, this, &ResultsView::sourceRequested);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->show();
}

void ResultsView::prefetchNextPage()
{
    const qsizetype size = pageSize();
    // As pages count from 1, this is the first row of the next page: at 54 a page, page 1 requests
    // rows 54 to 65. On the last page it is not below the end, so nothing is requested.
    const qsizetype first = size * m_page;
    const qsizetype end = std::min(m_selection.size(), first + std::min<qsizetype>(size, MaxNextPagePrefetch));
    for (qsizetype i = first; i < end; ++i)
        m_loader.request(m_searchId, m_selection.at(i).toObject(), false, true);
}

void ResultsView::closePreviews()
{
    for (PreviewDialog* dialog : findChildren<PreviewDialog*>())
        dialog->close();
}

void ResultsView::clear()
{
    m_timingText.clear();
    m_viewport->setEnabled(false);
    m_viewport->clear();
    m_shownSelection = QJsonArray();
    m_shownSearchId.clear();
    m_pageKey.clear();
    closePreviews();
    m_searchId.clear();
    m_rows = QJsonArray();
    m_queryImage = QImage();
    m_websiteFilter.clear();
    m_matchFilter.clear();
    m_tagSearch = false;
    m_page = 1;
    m_loader.clear(false);
    // Resets the pager for the empty row set and also cancels a selection still running for the
    // old search, whose answer would otherwise fill the view again.
    rebuild();
}

void ResultsView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    if (!m_pagerLayout)
        return;
    // This takes the group out of the grid only; it remains a child of the pager and is put back
    // at the cell that suits the width.
    m_pagerLayout->removeWidget(m_pageSizeGroup);
    if (width() < NarrowWidth)
        m_pagerLayout->addWidget(m_pageSizeGroup, 1, 0);
    else
        m_pagerLayout->addWidget(m_pageSizeGroup, 0, 1);
}

}  // namespace zoravi::website

#include "moc_results_view.cpp"
