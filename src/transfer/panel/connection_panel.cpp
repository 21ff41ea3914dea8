/*
 * Forwards the pairing input to Contacts and mirrors its state in the widgets. Every
 * Contacts::changed runs refresh, which rewrites buttons, field and status from scratch, so no
 * handler updates them after its own request. The generate button has two roles: it asks for a
 * code while there is none and copies the code once there is one. At most one remark or self-name
 * dialog is tracked in m_dialog, while approval dialogs open independently of it.
 */
#include "transfer/panel/connection_panel.h"

#include "transfer/pairing/contacts.h"
#include "transfer/panel/clipboard_copy.h"
#include "transfer/panel/pairing_dialogs.h"

#include <QAction>
#include <QDialog>
#include <QHBoxLayout>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QVBoxLayout>

namespace zoravi::transfer {
namespace {

const char* const copiedCodeProperty = "copiedCode";

const QString generateText = QStringLiteral("生成我的连接码");
const QString noCodeTip = QStringLiteral("生成后点击连接码即可复制到剪贴板");
const QString notCopiedTip = QStringLiteral("点击复制连接码，10分钟有效；右键可重新生成。");
const QString copyingTip = QStringLiteral("正在复制连接码…");
const QString copiedTip = QStringLiteral("已复制，10分钟有效；点击再次复制，右键可重新生成。");
const QString copyFailedTip = QStringLiteral("剪贴板暂不可用，请点击按钮重试复制。");
// The code's lifetime is in the button's tool tip already.
const QString lifetimeStatusPrefix = QStringLiteral("连接码有效期");

// Hands the current code to the clipboard; a copy still retrying when the code changes or expires stops unseen.
void copy(QPushButton* button, Contacts& contacts)
{
    // Taken by value, because the contacts' code may change while the copy is still being retried;
    // the first callback compares the two.
    const QString code = contacts.code();
    button->setProperty(copiedCodeProperty, code);
    button->setToolTip(copyingTip);
    // The result may arrive after the button is gone, so the second callback checks this guard
    // before touching it.
    QPointer<QPushButton> guard(button);
    copyText(
        button, code, [&contacts, code] { return contacts.code() == code; },
        [guard](bool ok) {
            if (guard)
                guard->setToolTip(ok ? copiedTip : copyFailedTip);
        });
}

}  // namespace

// contacts is kept by reference and not owned, so it must outlive the panel. The last step is a
// refresh, since no signal tells of a state that existed before the connections were made.
ConnectionPanel::ConnectionPanel(Contacts& contacts, QWidget* parent)
    : QWidget(parent)
    , m_contacts(contacts)
{
    setObjectName(QStringLiteral("transferConnections"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);

    auto* row = new QHBoxLayout;
    row->setSpacing(6);
    m_codeField = new QLineEdit(this);
    m_codeField->setObjectName(QStringLiteral("transferOtherCode"));
    // Longer than the 7 characters asked for, which leaves room for pasted blanks; connectClicked
    // trims them.
    m_codeField->setMaxLength(32);
    m_codeField->setPlaceholderText(QStringLiteral("输入对方7位连接码"));
    m_codeField->setMinimumWidth(0);
    m_codeField->setMinimumHeight(34);
    row->addWidget(m_codeField, 1);
    m_connectButton = new QPushButton(QStringLiteral("连接"), this);
    m_connectButton->setObjectName(QStringLiteral("transferConnectCode"));
    m_connectButton->setFixedWidth(54);
    m_connectButton->setMinimumHeight(34);
    row->addWidget(m_connectButton);
    layout->addLayout(row);

    m_generateButton = new QPushButton(generateText, this);
    m_generateButton->setObjectName(QStringLiteral("transferGenerateCode"));
    m_generateButton->setMinimumHeight(34);
    // Without this policy a right click emits no customContextMenuRequested and showCodeMenu is
    // not reached.
    m_generateButton->setContextMenuPolicy(Qt::CustomContextMenu);
    m_generateButton->setToolTip(noCodeTip);
    layout->addWidget(m_generateButton);

    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("transferConnectionStatus"));
    // Status texts carry the service's errors and the remarks users gave.
    m_status->setTextFormat(Qt::PlainText);
    m_status->setWordWrap(true);
    m_status->hide();
    layout->addWidget(m_status);

    connect(m_generateButton, &QPushButton::clicked, this, &ConnectionPanel::generateClicked);
    connect(m_generateButton, &QWidget::customContextMenuRequested, this, &ConnectionPanel::showCodeMenu);
    connect(m_connectButton, &QPushButton::clicked, this, &ConnectionPanel::connectClicked);
    connect(m_codeField, &QLineEdit::returnPressed, this, &ConnectionPanel::connectClicked);
    connect(&m_contacts, &Contacts::changed, this, &ConnectionPanel::refresh);
    connect(&m_contacts, &Contacts::selfNameRequired, this, &ConnectionPanel::openSelfName);
    connect(&m_contacts, &Contacts::approvalRequired, this, &ConnectionPanel::openApproval);
    // A pairing made with the typed code spent it; a code typed since stays.
    connect(&m_contacts, &Contacts::connected, this, [this] {
        // Compared trimmed, as connectClicked stored it. An empty m_submittedCode means no typed
        // code is outstanding, so a pairing begun from the other side leaves the field alone.
        if (!m_submittedCode.isEmpty() && m_codeField->text().trimmed() == m_submittedCode) {
            m_codeField->clear();
            m_submittedCode.clear();
        }
    });
    refresh();
}

ConnectionPanel::~ConnectionPanel() = default;

// Can run any number of times for the same state; just a changed code has a lasting effect,
// through m_shownCode.
void ConnectionPanel::refresh()
{
    const bool idle = !m_contacts.isBusy();
    m_generateButton->setEnabled(idle);
    m_connectButton->setEnabled(idle);
    m_codeField->setEnabled(idle);

    // A new code waits for the user's click before it goes to the clipboard: another program may be watching it.
    const QString code = m_contacts.code();
    // The tool tip is reset for a new code alone. Doing it on each call would wipe "已复制" at the
    // next unrelated change.
    if (code != m_shownCode) {
        m_shownCode = code;
        m_generateButton->setToolTip(code.isEmpty() ? noCodeTip : notCopiedTip);
    }
    if (code.isEmpty())
        m_generateButton->setProperty(copiedCodeProperty, QString());
    m_generateButton->setText(code.isEmpty() ? generateText : code);

    const QString status = m_contacts.status();
    m_status->setText(status);
    // The lifetime message is still set as the label's text but kept hidden.
    m_status->setVisible(!status.isEmpty() && !status.startsWith(lifetimeStatusPrefix));
}

// Two clicks get a code to the clipboard: the first generates it, the second copies it. A
// replacement for an existing code comes from the context menu.
void ConnectionPanel::generateClicked()
{
    if (!m_contacts.code().isEmpty())
        copy(m_generateButton, m_contacts);
    else
        m_contacts.generate();
}

void ConnectionPanel::showCodeMenu(const QPoint& position)
{
    // popup() returns at once, so the menu lives on the heap, and it deletes itself on closing;
    // otherwise each right click would leave another one under the button.
    auto* menu = new QMenu(m_generateButton);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QAction* regenerate = menu->addAction(QStringLiteral("重新生成连接码"));
    connect(regenerate, &QAction::triggered, &m_contacts, [this] { m_contacts.generate(); });
    QAction* rename = menu->addAction(QStringLiteral("修改本机备注"));
    // Raises the same signal the contacts use to ask for a name, so both ways end in openSelfName
    // and its check for an open dialog.
    connect(rename, &QAction::triggered, &m_contacts, [this] { emit m_contacts.selfNameRequired(); });
    menu->popup(m_generateButton->mapToGlobal(position));
}

// Reached from the button and from Return in the field.
void ConnectionPanel::connectClicked()
{
    if (m_contacts.isBusy() || m_contacts.userId() == 0)
        return;
    const QString code = m_codeField->text().trimmed();
    // The order matters: raiseOpenDialog has a side effect, so an empty field returns before it
    // and brings no dialog forward.
    if (code.isEmpty() || raiseOpenDialog())
        return;
    // Set only when a new dialog opens. A second attempt while one is open just raises it, and the
    // remembered code stays the one that dialog was made for.
    m_submittedCode = code;
    auto* remark = new ConnectionRemark(m_contacts, code, this);
    m_dialog = remark;
    remark->open();
}

// If the remark dialog is open, that one is raised and no self-name dialog is created.
void ConnectionPanel::openSelfName()
{
    if (raiseOpenDialog())
        return;
    auto* selfName = new SelfNameDialog(m_contacts, this);
    m_dialog = selfName;
    selfName->open();
}

void ConnectionPanel::openApproval(const QJsonObject& request)
{
    // One per request beside a self-name or remark dialog; the service asks once per request id.
    auto* approval = new ConnectionApproval(m_contacts, request, window());
    approval->open();
}

bool ConnectionPanel::raiseOpenDialog()
{
    // The pointer clears itself when the dialog is deleted; the visibility check covers one that
    // is closed but still exists.
    if (!m_dialog || !m_dialog->isVisible())
        return false;
    m_dialog->raise();
    m_dialog->activateWindow();
    return true;
}

}  // namespace zoravi::transfer

#include "moc_connection_panel.cpp"
