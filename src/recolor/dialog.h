// The background-recolour window: open a pattern image or the built-in sample, pick the old background on the
// original, adjust the parameters with a debounced live preview, and export a full-size PNG. Nothing in the
// application opens it yet; it is complete on its own.
#pragma once

#include <QDialog>
#include <QPalette>
#include <QPointF>
#include <QString>

class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;

namespace zoravi::recolor {

class Comparison;
class Controls;
class Session;

class Dialog : public QDialog {
    Q_OBJECT

public:
    explicit Dialog(QWidget* parent = nullptr);

    Session* session() const { return m_session; }

private:
    void openImage();
    void loadSample();
    void exportImage();
    void onSourceChanged();
    void onBusyChanged(bool busy);
    void onSourcePointPicked(const QPointF& point);

    Session* m_session = nullptr;
    QTimer* m_debounce = nullptr;
    Controls* m_controls = nullptr;
    Comparison* m_comparison = nullptr;
    QPushButton* m_open = nullptr;
    QPushButton* m_sample = nullptr;
    QPushButton* m_export = nullptr;
    QPushButton* m_cancel = nullptr;
    QLabel* m_sourceInfo = nullptr;
    QLabel* m_status = nullptr;
    QProgressBar* m_busyIndicator = nullptr;
    bool m_exporting = false;
};

// The dialog's style sheet with the colours of the palette's current group.
QString dialogStyleSheet(const QPalette& palette);

}  // namespace zoravi::recolor
