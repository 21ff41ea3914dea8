/*
 * Turns Enter in the field and a click on the button into one search signal. Both go through
 * submit(), which trims the text and drops blank input, so a receiver gets a non-empty query of at
 * most 512 characters. The text stays in the field after a search until clear() is called.
 */
#include "website/tag_search_controls.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>

namespace zoravi::website {

TagSearchControls::TagSearchControls(QWidget* parent)
    : QWidget(parent)
    , m_query(new QLineEdit(this))
    , m_button(new QPushButton(QStringLiteral("搜索"), this))
{
    setObjectName(QStringLiteral("websiteTagControls"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);

    m_query->setObjectName(QStringLiteral("websiteTagQuery"));
    m_query->setMaxLength(512);
    m_query->setPlaceholderText(QStringLiteral("输入提示词，搜索图片标记"));
    m_query->setAccessibleName(QStringLiteral("提示词搜索"));
    m_query->setToolTip(QStringLiteral("匹配图片标记；多词按关键词前缀共同匹配"));
    m_query->setMinimumHeight(34);
    layout->addWidget(m_query, 1);

    m_button->setObjectName(QStringLiteral("websiteTagSearch"));
    m_button->setFixedSize(64, 34);
    m_button->setStyleSheet(QStringLiteral("#websiteTagSearch{font-size:13px;font-weight:600;}"));
    layout->addWidget(m_button);

    connect(m_query, &QLineEdit::returnPressed, this, &TagSearchControls::submit);
    connect(m_button, &QPushButton::clicked, this, &TagSearchControls::submit);
}

void TagSearchControls::clear()
{
    m_query->clear();
}

void TagSearchControls::submit()
{
    // isEnabled() is also false while a parent widget is disabled, so disabling the surrounding
    // panel is enough to stop searches from here.
    if (!isEnabled())
        return;
    const QString query = m_query->text().trimmed();
    if (!query.isEmpty())
        emit search(query);
}

}  // namespace zoravi::website

#include "moc_tag_search_controls.cpp"
