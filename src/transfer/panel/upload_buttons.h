// The button row "添加文件或文件夹" under the connection card and in the details popup; it only announces the click,
// its owner runs the chooser.
#pragma once

#include <QWidget>

namespace zoravi::transfer {

class UploadButtons : public QWidget {
    Q_OBJECT

public:
    explicit UploadButtons(QWidget* parent = nullptr);

signals:
    void choosePaths();
};

}  // namespace zoravi::transfer
