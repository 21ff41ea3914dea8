/*
 * Takes over the wheel events of a scroll area's viewport and turns them into timed moves of its
 * vertical scroll bar. eventFilter converts the wheel angle into a pixel target and starts
 * tickTimer, whose step moves at constant speed until it arrives. Each wheel event handled here
 * also restarts settleTimer; when that fires, startGlide begins the final glide, or notes it in
 * glidePending for step to begin on arrival. Both phases share position, target and tickTimer, and
 * gliding tells step which one is running.
 */
#include "folders/smooth_wheel_scroll.h"

#include <QTimer>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace zoravi {

namespace {

// Halves away from zero.
int roundAway(double value)
{
    // The cast cuts towards zero, so the signed half does the rounding: 2.4 becomes 2.9 and then
    // 2, -2.5 becomes -3.
    return int(value + (value >= 0 ? 0.5 : -0.5));
}

}  // namespace

SmoothWheelScroll::SmoothWheelScroll(QAbstractScrollArea* area, int notchPixels, int glidePixels, double speed)
    : QObject(area)
    , area(area)
    , bar(area->verticalScrollBar())
    , tickTimer(new QTimer(this))
    , settleTimer(new QTimer(this))
    , notchPixels(notchPixels)
    , glidePixels(glidePixels)
    , speed(speed)
{
    area->viewport()->installEventFilter(this);
    bar->installEventFilter(this);
    bar->setSingleStep(std::min(notchPixels, 28));

    tickTimer->setTimerType(Qt::PreciseTimer);
    tickTimer->setInterval(4);
    settleTimer->setSingleShot(true);
    settleTimer->setTimerType(Qt::PreciseTimer);
    settleTimer->setInterval(35);
    connect(tickTimer, &QTimer::timeout, this, &SmoothWheelScroll::step);
    connect(settleTimer, &QTimer::timeout, this, &SmoothWheelScroll::startGlide);
}

SmoothWheelScroll::~SmoothWheelScroll() = default;

int SmoothWheelScroll::clampToBar(int value) const
{
    // std::clamp is undefined when the upper bound is below the lower one, hence the inner max.
    return std::clamp(value, bar->minimum(), std::max(bar->minimum(), bar->maximum()));
}

// Ends either phase and takes the bar's shown value as position and target. remainder and
// direction survive, so a later glide still knows which way the wheel went.
void SmoothWheelScroll::stop()
{
    tickTimer->stop();
    settleTimer->stop();
    velocity = 0;
    gliding = false;
    glidePending = false;
    if (bar) {
        position = bar->value();
        target = bar->value();
    }
}

bool SmoothWheelScroll::eventFilter(QObject* watched, QEvent* event)
{
    // The event type comes first: while the area is being destroyed its children still send events here, and by
    // then the area may no longer be touched.
    if (event->type() == QEvent::MouseButtonPress && bar && watched == bar) {
        stop();
        return QObject::eventFilter(watched, event);
    }
    if (event->type() != QEvent::Wheel || !area || watched != area->viewport())
        return QObject::eventFilter(watched, event);
    auto* wheel = static_cast<QWheelEvent*>(event);
    const int dy = wheel->angleDelta().y();
    // Touchpads (pixel deltas) and horizontal wheels keep the view's own handling.
    if (!wheel->pixelDelta().isNull() || dy == 0)
        return QObject::eventFilter(watched, event);

    // remainder carries the fraction between events. With notchPixels 100, a fine step of -15
    // gives 12.5, so c is 13 and -0.5 stays; the next gives 12, and the two add up to 25.
    remainder -= (notchPixels / 120.0) * dy;
    const int c = roundAway(remainder);
    remainder -= c;
    if (c == 0 || !bar) {
        settleTimer->start();
        event->accept();
        return true;
    }

    const bool active = tickTimer->isActive();
    if (!active) {
        position = bar->value();
        target = bar->value();
    }
    glidePending = false;

    // The target never leads the shown position by more than one notch, however fast the wheel turns.
    const int base = roundAway(position);
    const int lower = std::max(bar->minimum(), base - notchPixels);
    // With notchPixels 100, position 200 and target 280, another full notch gives 300, not 380.
    target = std::min({ target + c, base + notchPixels, bar->maximum() });
    if (target < lower)
        target = lower;

    const double diff = target - position;
    // No way left to go, as at the end of the range. stop() also halts settleTimer, so it is
    // started again after it.
    if (diff > -0.5 && diff < 0.5) {
        stop();
        settleTimer->start();
        event->accept();
        return true;
    }
    const double sign = diff > 0 ? 1.0 : -1.0;
    if (active) {
        // A wheel turn during the glide, or against the motion, goes back to constant speed at
        // once.
        if (gliding || velocity * sign < 0) {
            velocity = speed * sign;
            gliding = false;
        }
        direction = sign > 0 ? 1 : -1;
    } else {
        gliding = false;
        direction = sign > 0 ? 1 : -1;
        velocity = speed * sign;
        frameClock.start();
        tickTimer->start();
    }
    settleTimer->start();
    event->accept();
    return true;
}

void SmoothWheelScroll::step()
{
    if (!bar) {
        tickTimer->stop();
        return;
    }
    target = std::max(std::min(target, bar->maximum()), bar->minimum());

    if (gliding) {
        double t = glideClock.elapsed() / double(glideDuration);
        double f;
        if (t > 1) {
            t = 1;
            f = 1;
        } else if (t > 0) {
            f = 1 - std::pow(1 - t, 3);
        } else {
            t = 0;
            f = 0;
        }
        position = glideFrom + f * glideDistance;
        bar->setValue(clampToBar(roundAway(position)));
        if (t < 1)
            return;
        stop();
        return;
    }

    // Milliseconds since the last constant-speed step. After an interrupted glide that would span
    // the whole glide, so 16 caps the jump; the minimum of 1 keeps the view moving.
    const double dt = std::clamp(double(frameClock.restart()), 1.0, 16.0);
    const double move = dt * velocity;
    const double diff = target - position;
    // The second test also ends the run when a changed bar range has put the target behind the
    // motion.
    const bool arrived = std::abs(move) >= std::abs(diff) || diff * velocity <= 0;
    position = arrived ? target : position + move;
    bar->setValue(clampToBar(roundAway(position)));
    if (!arrived)
        return;
    position = target;
    tickTimer->stop();
    velocity = 0;
    if (!glidePending)
        return;
    glidePending = false;
    if (!bar || gliding)
        return;
    startGlide();
}

void SmoothWheelScroll::startGlide()
{
    if (!bar || gliding)
        return;
    const double d = target - position;
    if (tickTimer->isActive() && std::abs(d) >= 0.5) {
        glidePending = true;  // glide once the constant-speed phase arrives
        return;
    }
    // After arrival d is 0, so the last wheel direction decides.
    const int dir = d > 0 ? 1 : d < 0 ? -1 : direction;
    if (dir == 0) {
        stop();
        return;
    }
    const int base = roundAway(position);
    const int room = dir == 1 ? bar->maximum() - base : base - bar->minimum();
    const int n = std::min(room, glidePixels);
    if (n <= 0) {
        stop();
        return;
    }
    glideFrom = position;
    target = base + dir * n;
    glideDistance = target - position;
    // The cubic ease starts at three times its average speed, so this duration makes the glide
    // begin at the speed of the phase before: 60 pixels at 1 pixel per ms take 180 ms. Short
    // glides are stretched to 140 ms and start slower.
    glideDuration = std::max(140, roundAway(3 * std::abs(glideDistance) / std::abs(speed)));
    glideClock.start();
    gliding = true;
    if (!tickTimer->isActive())
        tickTimer->start();
}

}  // namespace zoravi

#include "moc_smooth_wheel_scroll.cpp"
