// The self-drawn caption strip of the main window: logo, title, tagline and three window buttons whose glyphs
// are painted in the theme's colours. It only emits requests; the window acts on them.
#pragma once

#include <QPixmap>
#include <QWidget>

class QLabel;
class QMainWindow;
class QToolButton;

namespace zoravi {

class TitleBar : public QWidget {
    Q_OBJECT

public:
    explicit TitleBar(QWidget* parent = nullptr);

    void refreshIcons();
    void refreshLogo();
    void fitTitle();

signals:
    void minimizeRequested();
    void maximizeToggleRequested();
    void closeRequested();

public slots:
    void showHome();
    void setMaximizedState(bool maximized);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    QLabel* m_logo = nullptr;
    QLabel* m_title = nullptr;
    QLabel* m_tagline = nullptr;
    QString m_titleText;
    QToolButton* m_maximize = nullptr;
};

// 0 minimise, 1 maximise, 2 restore, 3 close (anything else draws as 0), stroked in the theme's text colour; fill
// paints the restore glyph's front rectangle.
QPixmap titleBarGlyph(int kind, qreal devicePixelRatio, const QColor& fill);

// Puts a title bar into the window as its menu widget, in the home state, wired to the window's actions.
TitleBar* installTitleBar(QMainWindow* window);

}  // namespace zoravi
