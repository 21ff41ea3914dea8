// The profile popup of the account menu: a rounded card with the user's round avatar, name, account and credit
// balance, the session's message, and refresh, website and sign-out. It follows the session live and closes itself
// once nobody is signed in.
#pragma once

#include <QDialog>
#include <QPoint>
#include <QRect>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace zoravi::account {

class Session;

// Where the popup goes on a screen with the available area: at most 620 wide and at least 540 (or its size hint)
// high, 12 px clear of each edge, centred.
QRect profilePopupGeometry(const QRect& available, int sizeHintHeight);

class ProfileDialog : public QDialog {
    Q_OBJECT

public:
    ProfileDialog(Session& session, QWidget* parent);

    // Sizes and centres the popup on the screen holding the anchor (else the primary screen) and shows it.
    void popup(const QPoint& anchor);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void buildHeader(QVBoxLayout* layout);
    void buildDetails(QVBoxLayout* layout);
    void buildFooter(QVBoxLayout* layout);
    void applyTheme();
    void syncFromSession();
    void signOut();

    Session* m_session;
    QLabel* m_avatarLabel = nullptr;
    QLabel* m_nameLabel = nullptr;
    QLabel* m_accountLabel = nullptr;
    QLabel* m_balanceLabel = nullptr;
    QLabel* m_messageLabel = nullptr;
    QPushButton* m_refreshButton = nullptr;
};

}  // namespace zoravi::account
