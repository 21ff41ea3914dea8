// The derived values every transfer view shows for a task: card tints, byte counts, the one-line status, the
// transfer rate with its short per-task history, and the remaining time.
#pragma once

#include <QColor>
#include <QHash>
#include <QJsonObject>
#include <QString>

namespace zoravi::transfer {

// One entry of a rate history; all times are the caller's millisecond clock.
struct ProgressSample {
    qint64 bytes = 0;
    qint64 sampleMs = 0;
    qint64 changeMs = 0;
    double rate = 0;
};

// Task id → last sample; owned by the view that shows rates, at most maxRateSamples entries.
using RateHistory = QHash<QString, ProgressSample>;
inline constexpr int maxRateSamples = 1000;

// The tint of transfer cards and rows over the theme's panel colour; strong for emphasised cards.
QColor tintColor(bool strong);
// The weak tint laid over the opaque window colour.
QColor tintedSurfaceColor();

QString formatBytes(qint64 bytes);
qint64 transferredBytes(const QJsonObject& task);
QString taskStatusText(const QJsonObject& task);

// Bytes per second at nowMs; keeps the task's sample in history up to date.
double transferRate(RateHistory& history, const QJsonObject& task, qint64 nowMs);
// "12.0 MB/s", or "—" while nothing moves.
QString rateText(RateHistory& history, const QJsonObject& task, qint64 nowMs);
// "1 小时 2 分 5 秒", "2 分 5 秒", "59 秒", or "--:--" without a rate or bytes left.
QString remainingText(RateHistory& history, const QJsonObject& task, qint64 nowMs);

}  // namespace zoravi::transfer
