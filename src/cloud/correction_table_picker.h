// The correction-table picker of the auto-colour form: a combo box whose drop-down is a rounded popup of its own,
// one row per table with the buttons "备注" and "删除". The picker reports those two buttons as signals; the
// owner opens its dialogs later, never inside the popup's click handling.
#pragma once

#include <QComboBox>
#include <QFrame>
#include <QJsonArray>

class QTreeWidget;

namespace zoravi::cloud {

class ProfilePicker;

class ProfilePopup : public QFrame {
    Q_OBJECT

public:
    explicit ProfilePopup(ProfilePicker* picker);

    void setRows(const QJsonArray& profiles, const QString& currentId);
    QTreeWidget* choiceList() const { return m_choiceList; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void choose(const QString& id);

    QTreeWidget* m_choiceList = nullptr;
    ProfilePicker* m_picker = nullptr;
};

class ProfilePicker : public QComboBox {
    Q_OBJECT

public:
    explicit ProfilePicker(QWidget* parent = nullptr);
    ~ProfilePicker() override;

    // Replaces the popup's list when it differs from the one shown; a changed list closes the popup.
    void setProfiles(const QJsonArray& profiles);
    ProfilePopup* popup() const { return m_popup; }

    void showPopup() override;
    void hidePopup() override;

signals:
    void remarkRequested(QString id);
    void removeRequested(QString id);

protected:
    void hideEvent(QHideEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    friend class ProfilePopup;
    // Resets the combo box's own popup state after our popup went away.
    void resetBasePopup() { QComboBox::hidePopup(); }

    ProfilePopup* m_popup = nullptr;
    QJsonArray m_popupProfiles;
};

// A table's display text: its "label", or its "name" when the label is empty.
QString profileDisplayText(const QJsonObject& profile);

}  // namespace zoravi::cloud
