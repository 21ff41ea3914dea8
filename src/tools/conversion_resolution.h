// The DPI choice of the conversion panel: keep the source's own DPI, 150, 300 or a custom value, shown only for
// formats that record a resolution (or while sizes are given in centimetres).
#pragma once

#include <QWidget>

#include <array>

class QPushButton;
class QSpinBox;

namespace zoravi {

class ConversionResolution : public QWidget {
    Q_OBJECT

public:
    explicit ConversionResolution(QWidget* parent = nullptr);

    // Back to the source's own DPI, custom row hidden.
    void reset();
    void setFormat(const QString& format, bool centimetres);
    bool usesOriginal() const;
    // The DPI to compute sizes with: the source's (0 when it records none), 150, 300 or the custom value.
    int effectiveDpi(int sourceDpi) const;
    // The DPI to write into the output: 0 for the source's own or a format without resolution.
    int dpi() const;

signals:
    void changed();

private:
    int option() const;

    std::array<QPushButton*, 4> optionButtons {};
    QWidget* customEditor = nullptr;
    QSpinBox* customDpi = nullptr;
    bool formatCarriesDpi = true;
};

}  // namespace zoravi
