// The pairing section of the transfer page: the other computer's code with "连接", this computer's own code on the
// generate button (copied to the clipboard when the user clicks it), the pairing service's status, and the pairing
// dialogs the service asks for. All pairing logic lives in Contacts; the panel forwards input and mirrors state.
#pragma once

#include <QDialog>
#include <QPointer>
#include <QString>
#include <QWidget>

class QLabel;
class QLineEdit;
class QPushButton;

namespace zoravi::transfer {

class Contacts;

class ConnectionPanel : public QWidget {
    Q_OBJECT

public:
    ConnectionPanel(Contacts& contacts, QWidget* parent = nullptr);
    ~ConnectionPanel() override;

    // The self-name or remark dialog opened last, while it is open.
    QDialog* dialog() const { return m_dialog; }

public slots:
    void refresh();

private:
    void generateClicked();
    void showCodeMenu(const QPoint& position);
    void connectClicked();
    void openSelfName();
    void openApproval(const QJsonObject& request);
    // Raises the open self-name or remark dialog; false when there is none.
    bool raiseOpenDialog();

    Contacts& m_contacts;
    QPointer<QDialog> m_dialog;
    QLineEdit* m_codeField = nullptr;
    QPushButton* m_connectButton = nullptr;
    QPushButton* m_generateButton = nullptr;
    QLabel* m_status = nullptr;
    // The code whose tool tip the button shows; a new one starts as not yet copied.
    QString m_shownCode;
    // The typed code the last remark dialog was opened for; the field is cleared when its pairing completes.
    QString m_submittedCode;
};

}  // namespace zoravi::transfer
