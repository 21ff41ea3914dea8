// Animated vertical wheel scrolling for a scroll area: each wheel notch moves a target by a fixed number of
// pixels, a 4 ms tick drives the scroll bar towards it at constant speed, and 35 ms after the wheel stops the view
// glides a few pixels further with an eased stop.
#pragma once

#include <QAbstractScrollArea>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QScrollBar>

class QTimer;

namespace zoravi {

class SmoothWheelScroll : public QObject {
    Q_OBJECT

public:
    // Becomes a child of the area; nobody needs to keep the pointer.
    SmoothWheelScroll(QAbstractScrollArea* area, int notchPixels, int glidePixels, double speed);
    ~SmoothWheelScroll() override;

    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void step();
    void startGlide();
    void stop();
    int clampToBar(int value) const;

    QPointer<QAbstractScrollArea> area;
    QPointer<QScrollBar> bar;
    QTimer* tickTimer = nullptr;
    QTimer* settleTimer = nullptr;
    int notchPixels = 0;
    int glidePixels = 0;
    double speed = 0;
    double remainder = 0;
    double position = 0;
    double velocity = 0;
    double glideFrom = 0;
    double glideDistance = 0;
    int target = 0;
    int glideDuration = 1;
    int direction = 0;
    bool gliding = false;
    bool glidePending = false;
    QElapsedTimer frameClock;
    QElapsedTimer glideClock;
};

}  // namespace zoravi
