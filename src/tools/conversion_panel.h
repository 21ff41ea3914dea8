// The work panel of format conversion: target format, output size (original, pixels, or centimetres at a DPI),
// the DPI choice and the start button. It only asks for a conversion; the conversion controller does the work.
#pragma once

#include <QSize>
#include <QWidget>

#include <array>

class QDoubleSpinBox;
class QLabel;
class QPushButton;
class QSpinBox;

namespace zoravi {

class ConversionProportions;
class ConversionResolution;

class ConversionPanel : public QWidget {
    Q_OBJECT

public:
    explicit ConversionPanel(QWidget* parent = nullptr);

    // "PNG", "JPG", "TIF", "WebP", "BMP" or "ICO"; empty when no format is checked.
    QString targetFormat() const;
    // (-1, -1): keep the source size, or no size can be computed.
    QSize outputSize() const;
    QSize outputSizeFor(QSize sourceSize, int sourceDpi) const;
    // The DPI to write: 0 unless 150, 300 or a custom value is chosen for a format that records one.
    int dpi() const;
    bool usesCentimetres() const;
    bool aspectLocked() const;
    // A new image on the canvas: back to the original size and DPI, size boxes seeded from it.
    void setSource(QSize sourceSize, int dpi);
    void setBusy(bool busy);

signals:
    void conversionRequested();

private:
    void syncResolution();
    void updateOutputText();

    QPushButton* startButton;
    QPushButton* defaultSizeButton;
    QPushButton* customSizeButton;
    QPushButton* cmSizeButton;
    QWidget* sizeEditor;
    QWidget* cmEditor;
    ConversionResolution* resolution;
    QSpinBox* widthSpin;
    QSpinBox* heightSpin;
    QDoubleSpinBox* widthCmSpin;
    QDoubleSpinBox* heightCmSpin;
    ConversionProportions* proportions;
    QLabel* computedPixelsLabel;
    QSize sourceSize { -1, -1 };
    int sourceDpi = 0;
    std::array<QPushButton*, 6> formatButtons {};
};

}  // namespace zoravi
