// Keeps the conversion panel's width and height boxes (one pair in pixels, one in centimetres) in a locked aspect
// ratio, with the chain-link lock buttons of both rows; under the lock no pixel size exceeds 200,000 a side or
// 200,000,000 in all.
#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QSize>

class QAbstractButton;
class QDoubleSpinBox;
class QSpinBox;
class QWidget;

namespace zoravi {

class ConversionProportions : public QObject {
    Q_OBJECT

public:
    ConversionProportions(QSpinBox* widthPixels, QSpinBox* heightPixels, QDoubleSpinBox* widthCentimetres,
                          QDoubleSpinBox* heightCentimetres, QObject* parent);

    // Re-seeds boxes, ratios and maxima from a new source and locks again; synchronises nothing.
    void setSource(const QSize& sourceSize);
    // A new lock toggle for a row; every toggle shows and sets the one shared lock.
    QWidget* lockButton(QWidget* parent, const QString& objectName);
    bool isLocked() const { return locked; }

private:
    void setLocked(bool on);
    void syncPixels(bool fromWidth);
    void syncCentimetres(bool fromWidth);
    void updateMaximums();
    void refreshLockButtons();

    QSpinBox* widthPixels;
    QSpinBox* heightPixels;
    QDoubleSpinBox* widthCentimetres;
    QDoubleSpinBox* heightCentimetres;
    QSize sourceSize { -1, -1 };
    QSize pixelRatio { 1, 1 };
    double centimetreRatio[2] { 1.0, 1.0 };
    QList<QPointer<QAbstractButton>> lockButtons;
    bool locked = true;
};

}  // namespace zoravi
