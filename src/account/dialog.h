// The sign-in window: a frameless light card with the brand strip, password and WeChat QR sign-in, and a short
// account summary once signed in. It keeps no account state: it calls the session and redraws on its changes.
#pragma once

#include <QDialog>
#include <QPixmap>
#include <QString>
#include <QWidget>

class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;

namespace zoravi::account {

class Session;

// The brand strip at the top of the card: logo and product name; dragging it moves the window.
class BrandPanel : public QWidget {
public:
    explicit BrandPanel(QWidget* parent = nullptr);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
};

enum class FieldIconKind { Padlock, Person };

// The 24 x 24 outline icon at the leading edge of a sign-in field, in the light theme's muted colour.
QPixmap fieldIcon(FieldIconKind kind);

// The dialog's style sheet, in the light theme's colours whatever theme the application uses.
QString signInStyleSheet();

class Dialog : public QDialog {
    Q_OBJECT

public:
    Dialog(Session& session, QWidget* parent = nullptr);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    enum class Method { Password, Qr };

    QWidget* buildSignInPage();
    QWidget* buildPasswordPage();
    QWidget* buildQrPage();
    QWidget* buildSignedInPage();
    QPushButton* linkButton(const QString& text);
    void syncFromSession();
    void switchSignInMethod(Method method);
    void showMethod(Method method);
    void submitPassword();
    void onFinished();

    Session* m_session;
    QStackedWidget* m_pages = nullptr;
    QStackedWidget* m_methods = nullptr;
    QPushButton* m_wechatButton = nullptr;
    QLabel* m_qrLabel = nullptr;
    QLabel* m_qrStatusLabel = nullptr;
    QPushButton* m_qrRefreshButton = nullptr;
    QLineEdit* m_accountEdit = nullptr;
    QLineEdit* m_passwordEdit = nullptr;
    QPushButton* m_signInButton = nullptr;
    QPushButton* m_refreshButton = nullptr;
    QLabel* m_profileLabel = nullptr;
    QLabel* m_messageLabel = nullptr;
    bool m_startedSignIn = false;
    // The QR page was opened by showing the dialog, not by the user: a service without WeChat sign-in turns it
    // back to the password page.
    bool m_qrOpenedByShow = false;
};

}  // namespace zoravi::account
