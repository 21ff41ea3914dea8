// The two transparent layers of the main window: the background layer under every child paints the theme's glaze
// and the rail and panel shadows; the foreground layer over every child paints button outer shadows, the "girl"
// decorations and glaze (never over a shown image) and clears what lies outside the window's rounded outline.
#pragma once

#include "ui_theme/box_shadow.h"

#include <QImage>
#include <QJsonArray>
#include <QMap>
#include <QPainterPath>
#include <QString>
#include <QWidget>

namespace zoravi::ui_theme::website {

// Creates both layers once per window.
void installCompositeLayers(QWidget* window);

class CompositeLayer : public QWidget {
public:
    CompositeLayer(QWidget* parent, bool foreground);
    ~CompositeLayer() override;

    // The layer's rectangle minus the image areas of the window's graphics views.
    QPainterPath cutOutPath() const;

    // Draws the outer shadows of the window's buttons from the cache, rendering only new signatures.
    void paintOuterShadows(QPainter& painter);

    // Number of cached button shadows (they are pruned after every foreground paint).
    int cachedOuterShadowCount() const { return int(m_outerShadowCache.size()); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    struct PanelShadow {
        QString signature;
        ShadowImage shadow;
    };

    void synchronise();
    void restack();
    void paintDecorations(QPainter& painter, const QJsonArray& decorations);
    void paintPanelShadows(QPainter& painter);
    void paintGlaze(QPainter& painter, const QString& glaze);

    const bool m_foreground;
    QMap<QString, QImage> m_decorationImages;
    QMap<QString, ShadowImage> m_outerShadowCache;
    QMap<QString, PanelShadow> m_panelShadowCache;
    // The glaze layers composited once per text, size and ratio: a repaint then draws one image instead of
    // filling the whole window with every gradient layer.
    QString m_glazeKey;
    QImage m_glazeImage;
};

}  // namespace zoravi::ui_theme::website
