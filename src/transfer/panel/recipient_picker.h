// The drop-down panel in which the user ticks the computers that receive dropped or chosen files: one row per saved
// computer, a select-all box, in-place remark edits and deletions. It keeps the ticked ids; remark edits and
// deletions are only reported, the peer list carries them out.
#pragma once

#include <QFrame>
#include <QJsonArray>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QString>

class QCheckBox;
class QListWidget;

namespace zoravi::transfer {

class RecipientRow;

class RecipientPicker : public QFrame {
    Q_OBJECT

public:
    explicit RecipientPicker(QWidget* parent);

    // The current PeerEntry list and user id; called on every rebuild of the peer list, also when nothing changed.
    void setPeers(const QJsonArray& peers, qlonglong account);
    // Opens under the anchor, kept on the anchor's screen; only in multi-select mode.
    void popup(QWidget* anchor);
    // The ticked ids in peer order.
    QList<QString> selectedIds() const;
    bool isMultiMode() const { return m_multiMode; }
    // Makes that computer the only ticked one (none when it is unknown, or offline without files under way).
    void setCurrent(const QString& id);
    void editRemark(const QString& id);
    void remarkFailed(const QString& id);
    void setChecked(const QString& id, bool checked);

    QListWidget* list() const { return m_list; }
    QCheckBox* selectAllBox() const { return m_selectAll; }
    RecipientRow* row(const QString& id) const;

signals:
    void changed();
    void remarkEdited(const QString& id, const QString& name, qlonglong account);
    void removeRequested(const QString& id, qlonglong account);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void rebuildRows();
    void updateSelectAll();
    void choose(const QString& id);
    void selectAllClicked();
    void done();
    // Stops at the first row that keeps its editor open; false then.
    bool commitAll();
    void cancelAll();
    bool isTickable(const QString& id) const;

    QJsonArray m_peers;
    QSet<QString> m_ticked;
    QCheckBox* m_selectAll = nullptr;
    QListWidget* m_list = nullptr;
    qlonglong m_account = 0;
    bool m_multiMode = false;
    QPointer<QWidget> m_anchor;
};

}  // namespace zoravi::transfer
