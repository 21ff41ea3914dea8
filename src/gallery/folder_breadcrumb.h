// The path of the gallery's folder as a row of clickable segments, one per ancestor from the root down to the folder
// itself. Labels are never shortened: a row wider than its room scrolls sideways (wheel, keys), and each new path
// is scrolled to its end.
#pragma once

#include <QScrollArea>
#include <QString>

namespace zoravi {

class FolderBreadcrumb : public QScrollArea {
    Q_OBJECT

public:
    explicit FolderBreadcrumb(QWidget* parent = nullptr);

    // An empty text shows nothing; a relative path is shown in its absolute form.
    void setPath(const QString& path);
    QString path() const { return currentPath; }

signals:
    void directoryRequested(QString directory);

protected:
    void wheelEvent(QWheelEvent* event) override;

private:
    QString currentPath;
};

}  // namespace zoravi
