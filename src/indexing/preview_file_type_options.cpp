/*
 * Lays two radio buttons out in a row, kept exclusive by their button group, with the all-files
 * one checked at the start; callers reach only that one, through allFilesButton().
 */
#include "indexing/preview_file_type_options.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QRadioButton>

namespace zoravi {

PreviewFileTypeOptions::PreviewFileTypeOptions(QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("previewFileTypeOptions"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    auto* group = new QButtonGroup(this);
    group->setExclusive(true);
    allFiles = new QRadioButton(QStringLiteral("全部文件"), this);
    allFiles->setObjectName(QStringLiteral("previewShowAllFiles"));
    // Not kept in a field: the group is exclusive, so allFiles being unchecked already means this
    // one is chosen.
    auto* images = new QRadioButton(QStringLiteral("仅图像文件"), this);
    images->setObjectName(QStringLiteral("previewShowImageFiles"));
    images->setToolTip(QStringLiteral("只显示软件支持的图像文件，包括TIF、PSD等格式；保留文件夹入口"));
    group->addButton(allFiles);
    group->addButton(images);
    layout->addWidget(allFiles);
    layout->addWidget(images);
    layout->addStretch();
    allFiles->setChecked(true);
}

}  // namespace zoravi

#include "moc_preview_file_type_options.cpp"
