/*
 * Lays out one button over the full width and wires its click straight to the widget's own signal,
 * without keeping a pointer or any state.
 */
#include "transfer/panel/upload_buttons.h"

#include <QHBoxLayout>
#include <QPushButton>

namespace zoravi::transfer {

UploadButtons::UploadButtons(QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("transferUploadButtons"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);

    auto* files = new QPushButton(QStringLiteral("添加文件或文件夹"), this);
    files->setObjectName(QStringLiteral("transferUploadFiles"));
    files->setMinimumHeight(36);
    files->setToolTip(QStringLiteral(
        "文件可多选；发送文件夹请进入文件夹后直接点添加并发送。保留原文件和子目录，无需打包或解压"));
    layout->addWidget(files, 1);

    // Signal to signal: the checked flag of clicked is dropped because choosePaths takes no
    // argument.
    connect(files, &QPushButton::clicked, this, &UploadButtons::choosePaths);
}

}  // namespace zoravi::transfer

#include "moc_upload_buttons.cpp"
