// The push button of the details popup's two completion views ("已接收完成", "已发送完成"): a checkable tab that
// shows a small dot and a tooltip while that view holds newly completed files the user has not opened.
#pragma once

#include <QPushButton>

namespace zoravi::transfer {

class CompletionTab : public QPushButton {
public:
    explicit CompletionTab(const QString& text, QWidget* parent = nullptr);

    // 0 removes the dot and the tooltip.
    void setUnreadCount(int count);
    int unreadCount() const { return m_unread; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int m_unread = 0;
};

}  // namespace zoravi::transfer
