/*
 * Shows one tab for each computer and can also show none as selected, which a plain tab bar
 * cannot. setPeers() refills the tabs when the visible data changed, then setCurrentPeer() finds
 * the tab by the id kept as its tab data. Both block signals meanwhile, so listeners are not told
 * of changes made through these calls.
 */
#include "transfer/panel/peer_tabs.h"

#include "ui_theme/controller.h"
#include "ui_theme/theme.h"
#include "ui_theme/plain_tool_tip.h"

#include <QJsonObject>

namespace zoravi::transfer {

PeerTabs::PeerTabs(QWidget* parent)
    : QTabBar(parent)
{
    setObjectName(QStringLiteral("transferDetailsPeers"));
    setAccessibleName(QStringLiteral("查看电脑"));
    setExpanding(false);
    setUsesScrollButtons(true);
    setElideMode(Qt::ElideRight);
    setDrawBase(false);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setMinimumWidth(0);
    setFocusPolicy(Qt::StrongFocus);
    ui_theme::installThemeHook(this, [this] {
        const ui_theme::ThemeColors& c = ui_theme::colors();
        setStyleSheet(
            QStringLiteral(
                "QTabBar#transferDetailsPeers{background:transparent;border:0;}"
                "QTabBar#transferDetailsPeers::tab{background:%1;color:%2;border:1px solid %3;border-radius:9px;"
                "padding:7px 9px;margin-right:6px;}"
                "QTabBar#transferDetailsPeers::tab:selected{background:%4;border-color:%5;}"
                "QTabBar#transferDetailsPeers::tab:hover{border-color:%5;}"
                "QTabBar#transferDetailsPeers QToolButton{padding:0;min-width:18px;}")
                .arg(c.control, c.text, c.border, c.selection, c.accentBorder));
    });
}

void PeerTabs::setPeers(const QJsonArray& peers, const QString& current)
{
    // Keeps just what a tab displays or is found by, so a change in another field causes no
    // refill.
    QJsonArray reduced;
    for (const QJsonValue& value : peers) {
        const QJsonObject peer = value.toObject();
        reduced.append(QJsonObject {{QStringLiteral("id"), peer.value(QStringLiteral("id"))},
                                    {QStringLiteral("name"), peer.value(QStringLiteral("display_name"))},
                                    {QStringLiteral("online"), peer.value(QStringLiteral("online"))}});
    }
    if (reduced != m_peers) {
        // The former state is restored afterwards rather than set to false, so a caller's own
        // blocking survives.
        const bool wasBlocked = blockSignals(true);
        m_peers = reduced;
        // Backwards, so the remaining indexes stay valid; count() includes the hidden tab, which
        // goes too.
        for (int i = count() - 1; i >= 0; --i)
            removeTab(i);
        for (const QJsonValue& value : std::as_const(m_peers)) {
            const QJsonObject peer = value.toObject();
            QString text = peer.value(QStringLiteral("name")).toString();
            if (!peer.value(QStringLiteral("online")).toBool())
                text += QStringLiteral(" · 离线");
            // Tab texts take "&" as a mnemonic marker; a remark is shown as it is.
            QString shown = text;
            // "A&B" is added as "A&&B" and drawn as "A&B"; the tool tip below uses the unchanged
            // text.
            const int index = addTab(shown.replace(QLatin1Char('&'), QStringLiteral("&&")));
            setTabData(index, peer.value(QStringLiteral("id")).toString());
            setTabToolTip(index,
                          ui_theme::plainToolTip(text + QStringLiteral("\n查看此电脑的文件详情；不改变左侧发送勾选。")));
        }
        blockSignals(wasBlocked);
    }
    // Also needed with an unchanged list, since the current id may differ.
    setCurrentPeer(current);
}

void PeerTabs::setCurrentPeer(const QString& id)
{
    const bool wasBlocked = blockSignals(true);
    // Counts the real tabs. With three peers they are 0 to 2, and index 3 is the hidden tab, if
    // present.
    const int shown = int(m_peers.size());
    int found = -1;
    for (int i = 0; i < shown; ++i) {
        if (tabData(i).toString() == id) {
            found = i;
            break;
        }
    }
    if (found >= 0) {
        setCurrentIndex(found);
        // Removed after the index has moved; removing a current tab would make Qt pick another
        // one.
        if (count() > shown)
            removeTab(shown);
    } else if (shown > 0) {
        // A tab bar with tabs always has a current one; a hidden last tab stands for "none selected".
        if (count() == shown) {
            addTab(QString());
            setTabVisible(shown, false);
        }
        // An id that matches no tab ends here. Without peers this branch is skipped and the bar
        // stays empty.
        setCurrentIndex(shown);
    }
    blockSignals(wasBlocked);
}

QSize PeerTabs::tabSizeHint(int index) const
{
    QSize size = QTabBar::tabSizeHint(index);
    // A width of 60 becomes 96, 120 stays, and 300 becomes 166 with its text elided on the right.
    size.setWidth(std::clamp(size.width(), 96, 166));
    size.setHeight(std::max(size.height(), 34));
    return size;
}

}  // namespace zoravi::transfer

#include "moc_peer_tabs.cpp"
