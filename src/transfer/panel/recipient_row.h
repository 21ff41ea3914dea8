// One line of the recipient picker for one saved computer: its online state, a tick box with the computer's name,
// a button that edits the remark in place and one that deletes the connection. The row decides nothing itself; it
// reports a choice, an edit wish and a confirmed remark by signals.
#pragma once

#include <QJsonObject>
#include <QString>
#include <QWidget>

class QCheckBox;
class QLabel;
class QLineEdit;
class QToolButton;

namespace zoravi::transfer {

class RecipientRow : public QWidget {
    Q_OBJECT

public:
    RecipientRow(const QJsonObject& peer, QWidget* parent);

    // A new state of the same computer.
    void setPeer(const QJsonObject& peer);
    void beginEdit();
    // Tries to close the editor with its text; true when no editor is left open.
    bool commitEdit();
    void cancelEdit();
    // Reopens the editor, text kept, after the remark could not be stored.
    void showSaveFailed();

    QCheckBox* checkBox() const { return m_check; }
    QToolButton* deleteButton() const { return m_deleteButton; }
    bool isEditing() const { return m_editing; }

signals:
    void selected();
    void editRequested();
    void remarkEdited(const QString& name);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void updateLayout();
    void applyStatusStyle();

    QCheckBox* m_check = nullptr;
    QToolButton* m_remarkButton = nullptr;
    QToolButton* m_deleteButton = nullptr;
    QLabel* m_status = nullptr;
    QLineEdit* m_editor = nullptr;
    QString m_displayName;
    // The remark alone: an unnamed computer's editor starts empty, not with the name it is listed under.
    QString m_remark;
    bool m_editing = false;
    bool m_online = false;
    bool m_pressed = false;
};

}  // namespace zoravi::transfer
