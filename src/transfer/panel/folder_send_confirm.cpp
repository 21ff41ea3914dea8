/*
 * Asks whether to send a folder while a pool thread counts its files. The question appears at
 * once, and the counted size replaces the placeholder text when the watcher reports the end. The
 * dialog and the count share an atomic flag, set when the dialog closes and checked before each
 * entry is read.
 */
#include "transfer/panel/folder_send_confirm.h"

#include "platform/directory_chain.h"
#include "platform/directory_reader.h"
#include "transfer/panel/status_texts.h"

#include <QDir>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QMessageBox>
#include <QPushButton>
#include <QtConcurrent/QtConcurrentRun>

#include <memory>
#include <vector>

namespace zoravi::transfer {

FolderSize measureFolder(const QString& folder, const std::atomic_bool& cancel)
{
    using platform::DirectoryReader;
    using platform::EntryType;
    FolderSize size;
    auto root = std::make_unique<DirectoryReader>(folder);
    if (!root->isOpen()) {
        size.complete = false;
        return size;
    }
    const auto device = root->deviceId();
    // One open folder per level below the chosen one.
    std::vector<std::unique_ptr<DirectoryReader>> open;
    open.push_back(std::move(root));
    while (!open.empty()) {
        if (cancel.load(std::memory_order_relaxed)) {
            size.complete = false;
            return size;
        }
        // Stays valid when a child is pushed, because the vector moves the pointers and not the
        // readers. It dangles after pop_back, so the loop continues right away.
        DirectoryReader& reader = *open.back();
        DirectoryReader::Entry entry;
        // False means the end of the folder or a read error; after an error the count goes on with
        // the parent, marked incomplete.
        if (!reader.next(entry)) {
            if (reader.error() != 0)
                size.complete = false;
            open.pop_back();
            continue;
        }
        const QByteArray name(entry.name, qsizetype(entry.length));
        const EntryType type = reader.resolvedType(entry);
        if (type == EntryType::File) {
            const platform::EntryStatus status = platform::entryStatusAt(reader.fd(), name);
            if (status.regular) {
                ++size.files;
                size.bytes += status.size;
            }
        } else if (type == EntryType::Directory) {
            auto child = std::make_unique<DirectoryReader>(reader.fd(), name.constData());
            // An unreadable subfolder makes the total a lower bound, while one on another device
            // is skipped without marking it.
            if (!child->isOpen())
                size.complete = false;
            else if (child->deviceId() == device)
                open.push_back(std::move(child));
        }
    }
    return size;
}

QString folderSizeText(const FolderSize& size)
{
    const QString text = QStringLiteral("%1，%2 个文件").arg(formatBytes(size.bytes)).arg(size.files);
    if (size.complete)
        return QStringLiteral("大小：") + text;
    return QStringLiteral("大小：至少 ") + text + QStringLiteral("（部分内容无法读取）");
}

bool confirmFolderSend(QWidget* parent, const QString& folder)
{
    const QString question = QStringLiteral("发送整个文件夹“%1”？\n位置：%2\n")
                                 .arg(QFileInfo(folder).fileName(), QDir::toNativeSeparators(folder));
    QMessageBox box(QMessageBox::Question, QStringLiteral("发送文件夹"), question + QStringLiteral("大小：正在计算…"),
                    QMessageBox::NoButton, parent);
    box.setObjectName(QStringLiteral("transferFolderSendConfirm"));
    box.setTextFormat(Qt::PlainText);
    QPushButton* send = box.addButton(QStringLiteral("发送"), QMessageBox::AcceptRole);
    box.addButton(QStringLiteral("取消"), QMessageBox::RejectRole);
    box.setDefaultButton(send);

    // The count outlives the question when the user answers first; it only stops then.
    const auto cancel = std::make_shared<std::atomic_bool>(false);
    QFutureWatcher<FolderSize> counting;
    // The reference captures hold because the connection ends with the box, and the signal arrives
    // in the event loop that exec runs.
    QObject::connect(&counting, &QFutureWatcher<FolderSize>::finished, &box, [&] {
        if (!cancel->load())
            box.setText(question + folderSizeText(counting.result()));
    });
    counting.setFuture(QtConcurrent::run([folder, cancel] { return measureFolder(folder, *cancel); }));
    box.exec();
    cancel->store(true);
    // Cancelling or closing the box leaves a button other than send, or none, and gives false.
    return box.clickedButton() == send;
}

}  // namespace zoravi::transfer
