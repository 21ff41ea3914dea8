// The prompt-word search row of the image-search panel: a query field and its "搜索" button. Emits the trimmed
// query; blank queries and submits while the row is disabled are ignored.
#pragma once

#include <QWidget>

class QLineEdit;
class QPushButton;

namespace zoravi::website {

class TagSearchControls : public QWidget {
    Q_OBJECT

public:
    explicit TagSearchControls(QWidget* parent = nullptr);

    void clear();

signals:
    void search(const QString& query);

private:
    void submit();

    QLineEdit* m_query;
    QPushButton* m_button;
};

}  // namespace zoravi::website
