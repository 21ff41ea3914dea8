// The work panel of the repeat-check category ("回位检查"): layout buttons for the canvas, the repeat guide switch,
// the status card that shows verdicts and progress, and the whole-folder check. It only emits requests.
#pragma once

#include "imaging/repeat_types.h"

#include <QWidget>

#include <array>

class QLabel;
class QPushButton;

namespace zoravi {

class RepeatPanel : public QWidget {
    Q_OBJECT

public:
    explicit RepeatPanel(QWidget* parent = nullptr);

    // Checks the single-image layout and asks for it, unless it is already checked.
    void resetMode();
    // Checks layout `mode` (0 to 3) and asks for it, even when it was checked already.
    void setMode(int mode);
    // Checks layout `mode` without asking for anything; other values are ignored.
    void selectModeSilently(int mode);
    int mode() const;
    bool guidesChecked() const;
    void uncheckGuides();
    // Shows a verdict or progress text; its wording decides the card's "checkState" colour.
    void showResult(const QString& text);
    // Shows a text in the colour of the verdict it belongs to; the cannot-judge value shows it neutral, whatever it
    // says.
    void showResult(const QString& text, zoravi::RepeatStatus verdict);

signals:
    void repeatModeRequested(zoravi::RepeatMode mode);
    void repeatGuidesRequested(bool visible);
    void checkAllRequested();

private:
    void setCheckState(const QString& state);

    QLabel* statusLabel;
    QPushButton* checkAllButton;
    QPushButton* guideButton;
    std::array<QPushButton*, 4> layoutButtons;
};

}  // namespace zoravi
