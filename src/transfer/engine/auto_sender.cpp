/*
 * Filters the paths a user wants to send and passes the remaining ones to the controller in a
 * single call. Each recipient has one message in m_messages, which send clears or replaces and
 * cancel overwrites; while it is empty, statusText falls back to whether the controller's tasks
 * show a folder in preparation. That state is read from the controller each time and not stored
 * here, so every change of the controller is passed on as a change of this object.
 */
#include "transfer/engine/auto_sender.h"

#include "platform/path_identity.h"
#include "transfer/engine/controller.h"
#include "transfer/payload/file.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QSet>

namespace zoravi::transfer {

namespace {

const QString chooseOnlineText = QStringLiteral("请先选择一台在线电脑，再拖入或上传文件。");
const QString unreadableText = QStringLiteral("部分文件不可读取，未发送这些文件。");
const QString linkText = QStringLiteral("“%1”是链接，未发送；请改为发送它指向的文件或文件夹。");
const QString noFolderSupportText = QStringLiteral("对方版本暂不支持文件夹直传，请双方更新到新版后再发送。");
const QString readingFolderText = QStringLiteral("正在读取文件夹目录，准备直接发送");
const QString folderCancelledText = QStringLiteral("已取消文件夹准备");

bool isFolderPreparation(const QJsonObject& view, const QString& recipient)
{
    return view.value(QLatin1String("recipient")).toString() == recipient
        && view.value(QLatin1String("folder")).toBool()
        && view.value(QLatin1String("state")).toString() == QLatin1String("preparing");
}

}  // namespace

AutoSender::AutoSender(Controller& controller, QObject* parent)
    : QObject(parent), m_controller(controller), m_userId(controller.userId())
{
    connect(&m_controller, &Controller::changed, this, &AutoSender::resetOnUserChange);
}

// Messages belong to the user they were written for, so another user id empties them. The signal
// goes out even when the user is the same, because isPreparing depends on the controller's tasks.
void AutoSender::resetOnUserChange()
{
    if (m_controller.userId() != m_userId) {
        m_userId = m_controller.userId();
        m_messages.clear();
    }
    emit changed();
}

void AutoSender::send(const QList<QString>& paths, const QString& recipient)
{
    // A reference into the hash, created empty for a new recipient. resetOnUserChange can clear
    // the hash, so the reference is not used after the call to sendFiles.
    QString& message = m_messages[recipient];
    QJsonObject device;
    bool known = false;
    for (const QJsonValue& value : m_controller.devices()) {
        if (value.toObject().value(QLatin1String("id")).toString() == recipient) {
            device = value.toObject();
            known = true;
            break;
        }
    }
    // User id 0 means nobody is signed in. The recipient must also be in the current device list,
    // so a computer that has left the list since it was chosen is refused here.
    if (m_controller.userId() == 0 || !isValidId(recipient) || !known) {
        message = chooseOnlineText;
        emit changed();
        return;
    }
    const bool takesFolders = device.value(QLatin1String("folder_stream2")).toBool();
    message.clear();

    // Linux names are case-sensitive: "a.png" beside "A.png" are two files, so duplicates are exact matches.
    QSet<QString> seen;
    QList<QString> kept;
    QList<QString> folders;
    for (const QString& path : paths) {
        const QFileInfo info(path);
        const QString absolute = info.absoluteFilePath();
        const QString key = platform::pathKey(absolute);
        if (seen.contains(key))
            continue;
        seen.insert(key);
        // A link is never sent (what arrives would not be what the user saw); the user is told which and why.
        if (info.isSymLink()) {
            message = linkText.arg(info.fileName());
            continue;
        }
        // Tested after the link check because exists() follows links: a link with a missing target
        // gets the link message, not the unreadable one.
        if (!info.exists()) {
            message = unreadableText;
            continue;
        }
        // A refused folder is not added to folders, so files inside it that were chosen as well
        // are still sent on their own.
        if (info.isDir() && !takesFolders) {
            message = noFolderSupportText;
            continue;
        }
        kept.append(absolute);
        if (info.isDir())
            folders.append(absolute);
    }

    // Runs as a second pass because a folder may come after its own contents in the list. With
    // /a/b.png and /a chosen, only /a remains; samePath keeps a folder from counting as inside
    // itself.
    QList<QString> chosen;
    for (const QString& path : std::as_const(kept)) {
        bool inside = false;
        for (const QString& folder : std::as_const(folders)) {
            if (!platform::samePath(path, folder) && platform::pathIsWithin(path, folder)) {
                inside = true;
                break;
            }
        }
        if (!inside)
            chosen.append(path);
    }
    if (!chosen.isEmpty())
        m_controller.sendFiles(chosen, recipient);
    emit changed();
}

bool AutoSender::isPreparing(const QString& recipient) const
{
    for (const QJsonValue& value : m_controller.tasks()) {
        if (isFolderPreparation(value.toObject(), recipient))
            return true;
    }
    return false;
}

QString AutoSender::statusText(const QString& recipient) const
{
    const QString message = m_messages.value(recipient);
    if (!message.isEmpty())
        return message;
    return isPreparing(recipient) ? readingFolderText : QString();
}

// Only folders still in preparation are cancelled; other tasks for the same recipient go on. The
// message is set even if none was found.
void AutoSender::cancel(const QString& recipient)
{
    for (const QJsonValue& value : m_controller.tasks()) {
        const QJsonObject view = value.toObject();
        if (isFolderPreparation(view, recipient))
            m_controller.cancel(view.value(QLatin1String("id")).toString());
    }
    m_messages[recipient] = folderCancelledText;
    emit changed();
}

}  // namespace zoravi::transfer

#include "moc_auto_sender.cpp"
