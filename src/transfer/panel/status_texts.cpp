/*
 * Turns a task's JSON row into the colours, numbers and Chinese texts that the views show.
 * transferredBytes settles how far a task has come, and the percentage, the rate and the remaining
 * time build on it. transferRate compares that count with the sample kept in the caller's
 * RateHistory and updates the sample, so asking for a rate or a remaining time changes the
 * history. The functions hold no state of their own.
 */
#include "transfer/panel/status_texts.h"

#include "transfer/engine/transfer_protocol.h"
#include "transfer/link/relay_queue.h"
#include "ui_theme/theme.h"

#include <QJsonValue>
#include <QVariant>

#include <cmath>

namespace zoravi::transfer {
namespace {

// A missing key yields 0, so callers that must tell "absent" from "zero" have to test contains()
// themselves.
qint64 number(const QJsonObject& task, const QString& key)
{
    return task.value(key).toVariant().toLongLong();
}

QColor themeColor(const QString& text)
{
    return QColor::fromString(text);
}

// A running transfer never reads 100 %: the last bytes are still being checked.
QString progressText(const QJsonObject& task, const QString& state, const QString& phase)
{
    const qint64 size = number(task, QStringLiteral("size"));
    // A size of zero or less reads 0 % and avoids the division; otherwise 500 of 1000 bytes gives
    // 50, and 1000 of 1000 is held at 99.
    const qint64 percent = size <= 0 ? 0 : std::min<qint64>(transferredBytes(task) * 100 / size, 99);
    const bool outgoing = task.value(QStringLiteral("outgoing")).toBool();
    QString text = (outgoing ? QStringLiteral("发送中 %1%") : QStringLiteral("接收中 %1%")).arg(percent);
    // The direct link is tested first, so a phase naming it wins even when the state starts with
    // "cloud".
    if (phase.contains(QStringLiteral("直连")))
        return QStringLiteral("直连 ") + text;
    if (state.startsWith(QStringLiteral("cloud")) || phase.contains(QStringLiteral("中转")))
        return QStringLiteral("七牛中转 ") + text;
    return text;
}

}  // namespace

// Lime blends the success colour into the panel colour and returns an opaque result. The other
// themes lay a thin film of black (Light) or white over the panel and keep its translucency.
QColor tintColor(bool strong)
{
    const QColor base = themeColor(ui_theme::colors().panel);
    const int theme = ui_theme::currentTheme();
    if (theme == ui_theme::Lime) {
        const QColor mix = themeColor(ui_theme::colors().statusSuccess);
        const double w = strong ? 0.18 : 0.14;
        return QColor::fromRgbF(float(base.redF() * (1 - w) + mix.redF() * w),
                                float(base.greenF() * (1 - w) + mix.greenF() * w),
                                float(base.blueF() * (1 - w) + mix.blueF() * w), 1.0f);
    }
    double w;
    if (theme == ui_theme::Light)
        w = strong ? 0.045 : 0.025;
    else
        w = strong ? 0.1 : 0.065;
    // Source-over compositing with t as the film's channel value and w as its opacity. A panel
    // alpha of 0.5 with w = 0.1 gives a = 0.55, and a black channel becomes 0.1 / 0.55, about
    // 0.18. Since a is at least w, the division cannot meet zero.
    const double t = theme == ui_theme::Light ? 0.0 : 1.0;
    const double baseAlpha = base.alphaF();
    const double a = baseAlpha * (1 - w) + w;
    auto over = [&](double c) { return float((baseAlpha * c * (1 - w) + t * w) / a); };
    return QColor::fromRgbF(over(base.redF()), over(base.greenF()), over(base.blueF()), float(a));
}

QColor tintedSurfaceColor()
{
    QColor base = themeColor(ui_theme::colors().window);
    // The window colour is forced opaque because the result is meant as a solid surface; the
    // tint's alpha then serves as its blending weight. In Lime that alpha is 1, so the window
    // colour drops out.
    base.setAlpha(255);
    const QColor tint = tintColor(false);
    const double b = tint.alphaF();
    return QColor::fromRgbF(float(base.redF() * (1 - b) + tint.redF() * b),
                            float(base.greenF() * (1 - b) + tint.greenF() * b),
                            float(base.blueF() * (1 - b) + tint.blueF() * b), 1.0f);
}

// Units are powers of 1024: 1536 gives "1.5 KB", 1073741823 is still counted in MB and 1073741824
// gives "1.00 GB".
QString formatBytes(qint64 bytes)
{
    if (bytes < 1024)
        return QString::number(bytes) + QStringLiteral(" B");
    if (bytes < 1048576)
        return QString::number(double(bytes) / 1024, 'f', 1) + QStringLiteral(" KB");
    if (bytes > 1073741823)
        return QString::number(double(bytes) / 1073741824, 'f', 2) + QStringLiteral(" GB");
    return QString::number(double(bytes) / 1048576, 'f', 1) + QStringLiteral(" MB");
}

qint64 transferredBytes(const QJsonObject& task)
{
    // A completed task counts as its full size, whatever its counters say.
    if (task.value(QStringLiteral("state")).toString() == QLatin1String("completed"))
        return number(task, QStringLiteral("size"));
    qint64 bytes = number(task, QStringLiteral("bytes"));
    // Without a usable "bytes" value the counter of the task's own direction is taken. The
    // contains() test is needed because number() turns a missing key into 0, which would pass as a
    // real count.
    if (!task.contains(QStringLiteral("bytes")) || bytes < 0) {
        bytes = task.value(QStringLiteral("outgoing")).toBool() ? number(task, QStringLiteral("uploaded"))
                                                                 : number(task, QStringLiteral("received"));
    }
    return bytes;
}

// The first match wins, so the order is the rule: end states, errors, an offline peer, plain
// states, the relay queue, then words found in the phase. Moving a test changes the text of tasks
// that satisfy several.
QString taskStatusText(const QJsonObject& task)
{
    const QString state = task.value(QStringLiteral("state")).toString();
    const QString phase = task.value(QStringLiteral("phase")).toString();
    const bool outgoing = task.value(QStringLiteral("outgoing")).toBool();
    if (state == QLatin1String("completed"))
        return QStringLiteral("已完成");
    // A task that ended for a reason (its source changed, its sender lost it) says that reason, not a bare end word.
    if (isFinalState(task) && !task.value(QStringLiteral("error")).toString().isEmpty())
        return task.value(QStringLiteral("error")).toString();
    if (state == QLatin1String("cancelled"))
        return QStringLiteral("已取消");
    if (state == QLatin1String("declined"))
        return QStringLiteral("已拒收");
    if (state == QLatin1String("expired"))
        return QStringLiteral("已过期");
    if (!task.value(QStringLiteral("error")).toString().isEmpty())
        return QStringLiteral("已中断，可重试");
    // A missing "peer_online" does not count as offline. An incoming cloud_ready task is exempt as
    // well and goes on to the later tests.
    if (task.contains(QStringLiteral("peer_online")) && !task.value(QStringLiteral("peer_online")).toBool()
        && (outgoing || state != QLatin1String("cloud_ready")))
        return QStringLiteral("对方离线");
    if (state == QLatin1String("staged"))
        return QStringLiteral("待发送");
    if (state == QLatin1String("preparing"))
        return phase.isEmpty() ? QStringLiteral("准备中") : phase;
    if (state == QLatin1String("waiting"))
        return QStringLiteral("排队中");
    if (state == QLatin1String("offered"))
        return outgoing ? QStringLiteral("等待对方接受") : QStringLiteral("等待接受");
    if (isRelayQueued(task))
        return QStringLiteral("等待中");
    if (phase.contains(QStringLiteral("校验")))
        return QStringLiteral("校验中");
    if (phase.contains(QStringLiteral("确认")))
        return QStringLiteral("确认完成中");
    // A direct-link phase is shown word for word until it says 传输中; then it falls through to the
    // tests below, where progressText adds the percentage.
    if (phase.contains(QStringLiteral("直连")) && !phase.contains(QStringLiteral("传输中")))
        return phase;
    // Must precede the plain 等待 test, which would match these phases too.
    if (phase.contains(QStringLiteral("等待")) && phase.contains(QStringLiteral("中转")))
        return QStringLiteral("等待七牛中转");
    if (phase.contains(QStringLiteral("等待")))
        return QStringLiteral("准备传输");
    if (phase.contains(QStringLiteral("传中")) || phase.contains(QStringLiteral("传输中"))
        || phase.contains(QStringLiteral("上传中")) || phase.contains(QStringLiteral("下载中")))
        return progressText(task, state, phase);
    if (state == QLatin1String("cloud_requested"))
        return QStringLiteral("准备传输");
    if (state == QLatin1String("cloud_ready"))
        return QStringLiteral("等待下载");
    return QStringLiteral("连接中");
}

// The rate is the growth since the last sample over the time between: 1,000,000 bytes at 0 ms and
// 3,000,000 at 2000 ms give 1,000,000 per second. The first call for a task stores a baseline and
// returns 0.
double transferRate(RateHistory& history, const QJsonObject& task, qint64 nowMs)
{
    const QString id = task.value(QStringLiteral("id")).toString();
    const QString state = task.value(QStringLiteral("state")).toString();
    const qint64 bytes = transferredBytes(task);
    if (state == QLatin1String("offered") || state == QLatin1String("waiting") || state == QLatin1String("preparing")
        || state == QLatin1String("staged")) {
        // Dropping the sample keeps the waiting time out of the first rate once bytes move.
        history.remove(id);
        return 0;
    }
    auto it = history.find(id);
    if (it == history.end()) {
        // The evicted entry is whichever the hash lists first; that task merely starts again from
        // a new baseline.
        if (history.size() >= maxRateSamples)
            history.erase(history.begin());
        history.insert(id, ProgressSample {bytes, nowMs, nowMs, 0});
        return 0;
    }
    ProgressSample& sample = it.value();
    // Requiring later time avoids dividing by zero. A second call with the same nowMs, such as
    // rateText followed by remainingText, falls through and gets the stored rate.
    if (bytes > sample.bytes && nowMs > sample.sampleMs) {
        const double rate = double(bytes - sample.bytes) * 1000 / double(nowMs - sample.sampleMs);
        sample = ProgressSample {bytes, nowMs, nowMs, rate};
        return rate;
    }
    // A count that went backwards starts a new baseline, so no negative rate arises.
    if (bytes < sample.bytes) {
        sample = ProgressSample {bytes, nowMs, nowMs, 0};
        return 0;
    }
    // A stalled transfer keeps showing its last rate for a few seconds rather than flickering to nothing.
    if (state == QLatin1String("completed") || nowMs - sample.changeMs <= 4000)
        return sample.rate;
    // Bytes and time of the sample stay, so the next growth is averaged over the whole stall.
    sample.rate = 0;
    return 0;
}

QString rateText(RateHistory& history, const QJsonObject& task, qint64 nowMs)
{
    const double rate = transferRate(history, task, nowMs);
    if (rate > 0)
        return formatBytes(qint64(rate)) + QStringLiteral("/s");
    return QStringLiteral("—");
}

QString remainingText(RateHistory& history, const QJsonObject& task, qint64 nowMs)
{
    const double rate = transferRate(history, task, nowMs);
    const qint64 left = number(task, QStringLiteral("size")) - transferredBytes(task);
    if (rate <= 0 || left <= 0)
        return QStringLiteral("--:--");
    constexpr double cap = 4611686018427387904.0;  // 2^62
    // Rounds up: 1001 bytes at 1000 per second take 2 seconds. The cap keeps a tiny rate from
    // producing a double too large for qint64.
    const qint64 seconds = qint64(std::min(std::ceil(double(left) / rate), cap));
    // Minutes are reduced modulo 60 because hours are split off below: 3725 seconds become 1 hour,
    // 2 minutes and 5 seconds.
    const QString minutes = QStringLiteral("%1 分 %2 秒").arg((seconds / 60) % 60).arg(seconds % 60);
    if (seconds >= 3600)
        return QStringLiteral("%1 小时 %2").arg(seconds / 3600).arg(minutes);
    if (seconds < 60)
        return QStringLiteral("%1 秒").arg(seconds);
    return minutes;
}

}  // namespace zoravi::transfer
