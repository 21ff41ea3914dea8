// The two file-type choices under the whole-computer search: "全部文件" and "仅图像文件".
#pragma once

#include <QWidget>

class QRadioButton;

namespace zoravi {

class PreviewFileTypeOptions : public QWidget {
    Q_OBJECT

public:
    explicit PreviewFileTypeOptions(QWidget* parent);

    QRadioButton* allFilesButton() const { return allFiles; }

private:
    QRadioButton* allFiles = nullptr;
};

}  // namespace zoravi
