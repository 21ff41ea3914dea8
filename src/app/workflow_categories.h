// The category rail of the workflow dock: one checkable button per workflow, the page each category shows, and
// switching while files are dragged over it (a drag resting 40 ms on a button switches, a drop switches and is
// handed on to the category's page).
#pragma once

#include "app/drag_answer_cache.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPoint>
#include <QPointer>

class QAbstractButton;
class QButtonGroup;
class QDropEvent;
class QPushButton;
class QScrollArea;
class QTimer;
class QVBoxLayout;
class QWidget;

namespace zoravi {

class WorkflowCategories : public QObject {
    Q_OBJECT

public:
    // Builds the rail and its scroll area as children of railParent and adds the six built-in categories, of
    // which only 0 ("图片预览") is offered; the owner puts scrollArea() into its layout.
    WorkflowCategories(QWidget* railParent, QObject* parent);
    ~WorkflowCategories() override;

    // A category other than 0 added with visible false gets a hidden, disabled button that takes no drops.
    int addCategory(const QString& label, QWidget* page, bool visible);
    // Puts a category added hidden on the rail as if it had been added visible. The reserved category stays hidden.
    void offer(int index);
    // Null for an index without a category.
    QAbstractButton* button(int index) const;
    // Checks the category and shows its page, hiding every other page; emits nothing. Ignores a disabled one.
    void select(int index);
    void setPage(int index, QWidget* page);

    QScrollArea* scrollArea() const { return m_scrollArea; }
    QWidget* rail() const { return m_rail; }
    int count() const { return int(m_buttons.size()); }

    bool eventFilter(QObject* watched, QEvent* event) override;

    static constexpr int hoverDelayMs = 40;
    // A built-in category without label or page that is never offered.
    static constexpr int reservedCategory = 4;

signals:
    void selected(int index);

private:
    static void setOffered(QPushButton* button, bool offered);
    void cancelHover();
    void hoverStep(QPushButton* button);
    void hoverCheck();
    void clickForDrag(QPushButton* button);
    bool acceptsDrag(QPushButton* button, const QDropEvent* event) const;
    void forwardDrop(int index, QDropEvent* event);

    QTimer* m_hoverTimer = nullptr;
    QPointer<QPushButton> m_hovered;
    QPointer<QWidget> m_window;
    QPoint m_hoverPosition;
    bool m_switched = false;
    bool m_dragClick = false;
    QScrollArea* m_scrollArea = nullptr;
    QWidget* m_rail = nullptr;
    QVBoxLayout* m_railLayout = nullptr;
    QButtonGroup* m_group = nullptr;
    QList<QPushButton*> m_buttons;
    QHash<int, QPointer<QWidget>> m_pages;
    // Whether the drag under way carries only images: asked once per drag, not on every move over a button.
    mutable DragAnswerCache m_dragAnswers { this };
};

}  // namespace zoravi
