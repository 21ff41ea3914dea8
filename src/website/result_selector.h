// The rows of a search that pass the website and match-kind filters, ordered by match kind, computed on one
// low-priority worker thread. Only the newest select() is ever answered; an older job stops at its next row.
#pragma once

#include <QJsonArray>
#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>

namespace zoravi::website {

struct ResultSelection {
    QJsonArray rows;
    int matchCount = 0;
    int similarCount = 0;
    int plainCount = 0;
    bool grouped = false;  // match rows, then similar, then the rest
};

// The selection job itself, run on the calling thread; gives the default selection once `cancelled` is true.
ResultSelection selectResults(const QJsonArray& rows, const QString& websiteKey, const QString& matchKind,
                              bool keepOrder, const std::atomic<bool>& cancelled);

class ResultSelector : public QObject {
public:
    explicit ResultSelector(QObject* parent = nullptr);
    ~ResultSelector() override;

    // websiteKey and matchKind empty mean "all". done runs on this object's thread, only for the newest call.
    void select(QJsonArray rows, QString websiteKey, QString matchKind, bool keepOrder,
                std::function<void(ResultSelection)> done);
    void cancel();

private:
    std::shared_ptr<std::atomic<bool>> m_cancelled;
};

}  // namespace zoravi::website
