/*
 * Builds the pairing dialogs from a few shared widget helpers and wires them to Contacts. Each
 * dialog records the signed-in user id when it is built, compares it with the live one when
 * Contacts reports a change and again before saving, so a remark typed under one account is not
 * stored under another. The two simple dialogs hand over their remark and accept at once. The
 * approval dialog has two steps, question and remark, and after saving it stays open until
 * Contacts reports that its request is finished.
 */
#include "transfer/panel/pairing_dialogs.h"

#include "transfer/pairing/contact_profiles.h"
#include "transfer/pairing/contacts.h"
#include "ui_theme/controller.h"
#include "ui_theme/style_sheets.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace zoravi::transfer {
namespace {

// Compared with the request's "state". A match skips the question step, makes save() complete the
// connection instead of answering, and keeps reject() from sending a refusal.
const QString approvedState = QStringLiteral("approved");

// The frame every pairing dialog shares: theme, modality, the outer layout and its heading.
QVBoxLayout* frame(QDialog* dialog, const QString& objectName, const QString& title, int minimumWidth,
                   QLabel*& heading, const QString& headingText)
{
    dialog->setObjectName(objectName);
    dialog->setWindowTitle(title);
    dialog->setWindowModality(Qt::WindowModal);
    // The dialog frees itself on close, so it must be created on the heap, and a plain pointer to
    // it must not be used afterwards.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setMinimumWidth(minimumWidth);
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(24, 22, 24, 22);
    layout->setSpacing(16);
    // Handed back through the reference because the approval dialog rewords its heading for the
    // second step; the other two leave theirs alone.
    heading = new QLabel(headingText, dialog);
    heading->setStyleSheet(QStringLiteral("font-size:18px;font-weight:600;"));
    layout->addWidget(heading);
    // The sheet is fetched inside the callback, so a later run applies the theme of that moment.
    ui_theme::installThemeHook(dialog, [dialog] { dialog->setStyleSheet(ui_theme::styleSheet()); });
    return layout;
}

QLineEdit* remarkEdit(QDialog* dialog, const QString& objectName, const QString& placeholder)
{
    auto* edit = new QLineEdit(dialog);
    edit->setObjectName(objectName);
    edit->setPlaceholderText(placeholder);
    // Caps the length only. Whether a text is acceptable is decided by Contacts::isValidRemark(),
    // which the dialogs call on edits and again when saving.
    edit->setMaxLength(80);
    edit->setMinimumHeight(38);
    edit->setAttribute(Qt::WA_InputMethodEnabled);
    return edit;
}

// A label for text that comes from the service or another computer: shown as typed, never as markup.
QLabel* plainLabel(QDialog* dialog, const QString& objectName = {})
{
    auto* label = new QLabel(dialog);
    label->setObjectName(objectName);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

QPushButton* button(QDialog* dialog, const QString& text, const QString& objectName = {}, int minimumHeight = 0)
{
    auto* pushButton = new QPushButton(text, dialog);
    pushButton->setObjectName(objectName);
    // Push buttons in a QDialog are auto-default unless told otherwise, and a focused one would
    // then take Enter. With this off, Enter goes to the button a dialog marks with setDefault().
    pushButton->setAutoDefault(false);
    // Zero leaves the height to the style.
    if (minimumHeight > 0)
        pushButton->setMinimumHeight(minimumHeight);
    return pushButton;
}

QHBoxLayout* buttonRow(QVBoxLayout* layout, std::initializer_list<QPushButton*> buttons)
{
    // Created without a parent: addLayout() below hands the row to the dialog's layout. The
    // leading stretch pushes the buttons to the far end, in list order.
    auto* row = new QHBoxLayout;
    row->addStretch();
    for (QPushButton* pushButton : buttons)
        row->addWidget(pushButton);
    layout->addLayout(row);
    return row;
}

// Brings the dialog to the front once it shows; then runs what the dialog does on showing.
void raiseWhenShown(QDialog* dialog, std::function<void()> then)
{
    // The zero timer runs once control is back in the event loop, after the constructor has
    // returned and the caller could show the dialog. The dialog is also the timer's context
    // object, so the call is dropped if the dialog is destroyed first.
    QTimer::singleShot(0, dialog, [dialog, then = std::move(then)] {
        dialog->raise();
        dialog->activateWindow();
        then();
    });
}

}  // namespace

SelfNameDialog::SelfNameDialog(Contacts& contacts, QWidget* parent)
    : QDialog(parent)
    , m_contacts(contacts)
    , m_userId(contacts.userId())
{
    QLabel* heading = nullptr;
    QVBoxLayout* layout = frame(this, QStringLiteral("transferSelfNameDialog"), QStringLiteral("设置本机备注"), 420,
                                heading, QStringLiteral("请为自己的电脑填写备注"));
    auto* hint = new QLabel(QStringLiteral("备注跟随账号保存，例如：设计室电脑、10号机。"), this);
    hint->setWordWrap(true);
    layout->addWidget(hint);
    m_input = remarkEdit(this, QStringLiteral("transferSelfNameInput"), QStringLiteral("填写本机备注（必填）"));
    // Without a profile store the field starts empty; save() meets the same null and shows its
    // error text.
    m_input->setText(contacts.profiles() ? contacts.profiles()->selfLabel() : QString());
    layout->addWidget(m_input);
    m_error = plainLabel(this);
    m_error->hide();
    layout->addWidget(m_error);
    auto* cancel = button(this, QStringLiteral("取消"));
    m_save = button(this, QStringLiteral("保存并生成连接码"), QStringLiteral("transferSelfNameSave"));
    m_save->setDefault(true);
    buttonRow(layout, { cancel, m_save });

    // Run once by hand for the prefilled text, then on each edit, so a valid existing remark can
    // be saved without typing.
    const auto enableSave = [this] { m_save->setEnabled(Contacts::isValidRemark(m_input->text())); };
    enableSave();
    connect(m_input, &QLineEdit::textChanged, this, enableSave);
    connect(m_save, &QPushButton::clicked, this, &SelfNameDialog::save);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    // The signal also arrives for changes that leave the user id as it was; those keep the dialog
    // and the typed text.
    connect(&m_contacts, &Contacts::changed, this, [this] {
        if (m_contacts.userId() != m_userId)
            reject();
    });
    raiseWhenShown(this, [this] { m_input->setFocus(); });
}

void SelfNameDialog::save()
{
    // The button state follows edits of the text, not the account, so both conditions are tested
    // again before anything is written.
    if (m_contacts.userId() != m_userId || !Contacts::isValidRemark(m_input->text()))
        return;
    ContactProfiles* profiles = m_contacts.profiles();
    // The remark must be stored before a code is requested. On failure the dialog stays open with
    // the text intact, and no code is generated.
    if (!profiles || !profiles->setSelfLabel(m_input->text())) {
        m_error->setText(QStringLiteral("备注保存失败，请检查本机存储权限"));
        m_error->show();
        return;
    }
    m_contacts.generate();
    accept();
}

ConnectionRemark::ConnectionRemark(Contacts& contacts, QString code, QWidget* parent)
    : QDialog(parent)
    , m_contacts(contacts)
    , m_userId(contacts.userId())
    , m_code(std::move(code))
{
    QLabel* heading = nullptr;
    QVBoxLayout* layout = frame(this, QStringLiteral("transferConnectionRemarkDialog"), QStringLiteral("设置电脑备注"),
                                420, heading, QStringLiteral("请为对方电脑填写备注"));
    auto* hint = new QLabel(QStringLiteral("备注为必填项，保存后才会连接。"), this);
    hint->setWordWrap(true);
    layout->addWidget(hint);
    // The remark names the computer whose code was typed, not this one: the texts say so, as the approval's do.
    m_input = remarkEdit(this, QStringLiteral("transferConnectionRemarkInput"),
                         QStringLiteral("填写对方电脑的备注，例如：设计室电脑"));
    layout->addWidget(m_input);
    auto* cancel = button(this, QStringLiteral("取消"), {}, 36);
    m_save = button(this, QStringLiteral("保存并连接"), QStringLiteral("transferConnectionRemarkSave"), 36);
    m_save->setDefault(true);
    // The field starts empty and textChanged has not fired yet, so the button is switched off by
    // hand until the first valid edit.
    m_save->setEnabled(false);
    buttonRow(layout, { cancel, m_save });

    connect(m_input, &QLineEdit::textChanged, this,
            [this](const QString& text) { m_save->setEnabled(Contacts::isValidRemark(text)); });
    connect(m_save, &QPushButton::clicked, this, &ConnectionRemark::save);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(&m_contacts, &Contacts::changed, this, [this] {
        if (m_contacts.userId() != m_userId)
            reject();
    });
    raiseWhenShown(this, [this] { m_input->setFocus(); });
}

void ConnectionRemark::save()
{
    if (m_contacts.userId() != m_userId || !Contacts::isValidRemark(m_input->text()))
        return;
    // Code and remark go to the service in one call; the dialog then closes without waiting for
    // the outcome.
    m_contacts.connectCode(m_code, m_input->text());
    accept();
}

ConnectionApproval::ConnectionApproval(Contacts& contacts, QJsonObject request, QWidget* parent)
    : QDialog(parent)
    , m_contacts(contacts)
    , m_userId(contacts.userId())
    , m_request(std::move(request))
{
    QVBoxLayout* layout = frame(this, QStringLiteral("transferConnectionApprovalDialog"), QStringLiteral("连接申请"),
                                440, m_heading, QStringLiteral("收到连接申请"));
    // The name is whatever the asking computer calls itself.
    m_message = plainLabel(this);
    m_message->setText(QStringLiteral("电脑“%1”申请与你连接，是否同意？").arg(m_request.value("name").toString()));
    layout->addWidget(m_message);
    m_remark = remarkEdit(this, QStringLiteral("transferApprovalRemark"),
                          QStringLiteral("填写对方电脑的备注，例如：设计室电脑"));
    // Both steps' widgets are built up front and hidden ones take no room in the layout, so
    // changing step is a matter of showing and hiding.
    m_remark->hide();
    layout->addWidget(m_remark);
    m_status = plainLabel(this, QStringLiteral("transferApprovalStatus"));
    m_status->hide();
    layout->addWidget(m_status);
    m_decline = button(this, QStringLiteral("拒绝"), QStringLiteral("transferApprovalDecline"), 36);
    m_agree = button(this, QStringLiteral("同意"), QStringLiteral("transferApprovalAgree"), 36);
    m_save = button(this, QStringLiteral("保存备注并连接"), QStringLiteral("transferApprovalSave"), 36);
    m_save->setDefault(true);
    m_save->setEnabled(false);
    m_save->hide();
    buttonRow(layout, { m_decline, m_agree, m_save });
    // Enter or Space on the question goes on to the remark step; declining takes a deliberate click.
    m_agree->setDefault(true);

    connect(m_decline, &QPushButton::clicked, this, &ConnectionApproval::reject);
    connect(m_agree, &QPushButton::clicked, this, &ConnectionApproval::showRemarkStep);
    connect(m_save, &QPushButton::clicked, this, &ConnectionApproval::save);
    connect(m_remark, &QLineEdit::textChanged, this, &ConnectionApproval::sync);
    connect(&m_contacts, &Contacts::changed, this, [this] {
        if (m_contacts.userId() != m_userId) {
            // With m_finished set, reject() goes straight to QDialog::reject() and sends no
            // answer.
            m_finished = true;
            reject();
            return;
        }
        sync();
    });
    connect(&m_contacts, &Contacts::requestFinished, this, [this](const QString& id) {
        // The signal names the request that ended; another request's end must not close this
        // dialog.
        if (id != m_request.value("id").toString())
            return;
        m_finished = true;
        accept();
    });
    // An already approved request has no question left to answer and lacks just the remark.
    if (m_request.value("state").toString() == approvedState)
        showRemarkStep();
    // Brings the controls into line at once in case the service is busy or has a status text when
    // the dialog opens.
    sync();
    raiseWhenShown(this, [this] {
        // In the remark step the agree button is hidden, and showRemarkStep() has already queued
        // the focus for the input.
        if (m_agree->isVisible())
            m_agree->setFocus();
        QApplication::alert(this, 0);
    });
}

// Changes the widgets only and sends nothing: consent goes out together with the remark in save().
// The button relabelled as cancel is still m_decline, so on an unanswered request it sends a
// refusal.
void ConnectionApproval::showRemarkStep()
{
    m_heading->setText(QStringLiteral("请为对方电脑填写备注"));
    m_message->setText(QStringLiteral("备注为必填项，保存后才完成连接。"));
    m_agree->hide();
    m_remark->show();
    m_save->show();
    // The constructor gave the default to the agree button, which is now hidden, so Enter has to
    // be passed on to the save button.
    m_save->setDefault(true);
    m_decline->setText(QStringLiteral("取消"));
    QTimer::singleShot(0, this, [this] { m_remark->setFocus(); });
}

// Recomputes the controls from the service's live state after each Contacts change and each remark
// edit. While the service is busy the input and all three buttons are off; once idle, saving also
// needs a valid remark.
void ConnectionApproval::sync()
{
    const bool idle = !m_contacts.isBusy();
    m_remark->setEnabled(idle);
    m_agree->setEnabled(idle);
    m_decline->setEnabled(idle);
    m_save->setEnabled(idle && Contacts::isValidRemark(m_remark->text()));
    const QString status = m_contacts.status();
    m_status->setText(status);
    m_status->setVisible(!status.isEmpty());
}

void ConnectionApproval::save()
{
    if (m_contacts.userId() != m_userId || m_contacts.isBusy())
        return;
    const QString remark = m_remark->text();
    if (!Contacts::isValidRemark(remark))
        return;
    // An approved request is completed with the remark; one still open is answered with yes and
    // the remark. Neither path closes the dialog, so the remark is still there if the service
    // reports a problem in its status.
    if (m_request.value("state").toString() == approvedState)
        m_contacts.completeConnection(m_request, remark);
    else
        m_contacts.respond(m_request.value("id").toString(), true, remark);
}

// Reached from the decline button and also from Escape or the window's close button, which QDialog
// routes here, so these too refuse an open request.
void ConnectionApproval::reject()
{
    if (m_finished || m_contacts.userId() != m_userId) {
        QDialog::reject();
        return;
    }
    if (m_contacts.isBusy())
        return;
    const QString id = m_request.value("id").toString();
    if (m_request.value("state").toString() != approvedState)
        m_contacts.respond(id, false, QString());
    // Done for an approved request as well, although no refusal was sent for it.
    m_contacts.promptedRequests.remove(id);
    QDialog::reject();
}

}  // namespace zoravi::transfer

#include "moc_pairing_dialogs.cpp"
