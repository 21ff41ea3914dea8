// The recolour parameter panel: source and target colour buttons, preset target colours, tolerance, softness,
// scope, the two method switches and the edge radius; every change is announced with settingsChanged.
#pragma once

#include "recolor/recolor_engine.h"

#include <QColor>
#include <QWidget>

class QCheckBox;
class QComboBox;
class QPushButton;
class QSlider;
class QSpinBox;

namespace zoravi::recolor {

class Controls : public QWidget {
    Q_OBJECT

public:
    explicit Controls(QWidget* parent = nullptr);

    Settings settings() const;
    void setSourceColor(const QColor& color);
    void setTargetColor(const QColor& color);

signals:
    void settingsChanged();

private:
    void refreshColorButtons();
    void chooseColor(bool source);

    QColor m_source { 250, 244, 232 };
    QColor m_target { 45, 96, 100 };
    QPushButton* m_sourceButton = nullptr;
    QPushButton* m_targetButton = nullptr;
    QSlider* m_tolerance = nullptr;
    QSpinBox* m_toleranceValue = nullptr;
    QSpinBox* m_softness = nullptr;
    QComboBox* m_scope = nullptr;
    QCheckBox* m_preserveShading = nullptr;
    QCheckBox* m_protectArtwork = nullptr;
    QSpinBox* m_edgeRadius = nullptr;
};

}  // namespace zoravi::recolor
