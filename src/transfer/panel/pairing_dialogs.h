// The three small dialogs that collect the remarks pairing needs: this computer's own remark before a code is
// generated, the remark of a computer whose code the user typed, and the answer to an incoming request with the
// asking computer's remark. They keep no pairing state: each calls the pairing service and closes when the service
// reports the outcome or the signed-in user changes. All delete themselves on close and are opened window-modal.
#pragma once

#include <QDialog>
#include <QJsonObject>
#include <QString>

class QLabel;
class QLineEdit;
class QPushButton;

namespace zoravi::transfer {

class Contacts;

class SelfNameDialog : public QDialog {
    Q_OBJECT

public:
    SelfNameDialog(Contacts& contacts, QWidget* parent = nullptr);

private:
    void save();

    Contacts& m_contacts;
    qlonglong m_userId = 0;
    QLineEdit* m_input = nullptr;
    QLabel* m_error = nullptr;
    QPushButton* m_save = nullptr;
};

class ConnectionRemark : public QDialog {
    Q_OBJECT

public:
    ConnectionRemark(Contacts& contacts, QString code, QWidget* parent = nullptr);

    const QString& code() const { return m_code; }

private:
    void save();

    Contacts& m_contacts;
    qlonglong m_userId = 0;
    QString m_code;
    QLineEdit* m_input = nullptr;
    QPushButton* m_save = nullptr;
};

class ConnectionApproval : public QDialog {
    Q_OBJECT

public:
    ConnectionApproval(Contacts& contacts, QJsonObject request, QWidget* parent = nullptr);

    const QJsonObject& request() const { return m_request; }

public slots:
    // Declines an unanswered request, then lets a later poll ask again; ignored while the service is busy.
    void reject() override;

private:
    void showRemarkStep();
    void save();
    void sync();

    Contacts& m_contacts;
    qlonglong m_userId = 0;
    QJsonObject m_request;
    bool m_finished = false;
    QLabel* m_heading = nullptr;
    QLabel* m_message = nullptr;
    QLineEdit* m_remark = nullptr;
    QLabel* m_status = nullptr;
    QPushButton* m_decline = nullptr;
    QPushButton* m_agree = nullptr;
    QPushButton* m_save = nullptr;
};

}  // namespace zoravi::transfer
