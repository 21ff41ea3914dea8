/*
 * Finds the image canvas by its class name and reads it through Qt's meta-object system, so this
 * code needs no header of the canvas class. A name that does not match shows up only at run time,
 * as a default value or an absent connection.
 */
#include "ui_theme/canvas_probe.h"

#include <QGraphicsView>
#include <QMetaMethod>
#include <QVariant>

#include <cstring>

namespace zoravi::ui_theme {
namespace {

const char* const canvasClassName = "zoravi::Canvas";

// The first signal of that name, whatever its arguments (the receiving slot takes none).
QMetaMethod signalNamed(const QMetaObject* meta, const char* name)
{
    for (int i = 0; i < meta->methodCount(); ++i) {
        const QMetaMethod method = meta->method(i);
        if (method.methodType() == QMetaMethod::Signal && method.name() == name)
            return method;
    }
    return QMetaMethod();
}

}  // namespace

bool isCanvas(const QObject* object)
{
    // Walks up the base classes, so a subclass of the canvas counts too; a null object gives
    // false.
    for (const QMetaObject* meta = object ? object->metaObject() : nullptr; meta; meta = meta->superClass()) {
        if (std::strcmp(meta->className(), canvasClassName) == 0)
            return true;
    }
    return false;
}

QGraphicsView* findCanvas(const QWidget* window)
{
    for (QGraphicsView* view : window->findChildren<QGraphicsView*>()) {
        if (isCanvas(view))
            return view;
    }
    return nullptr;
}

QRectF canvasRepeatExtent(const QGraphicsView* canvas)
{
    // A canvas without this property yields an empty rectangle, the same as one without an image.
    return canvas->property("repeatExtent").toRectF();
}

int canvasRepeatMode(const QGraphicsView* canvas)
{
    return canvas->property("repeatMode").toInt();
}

void connectCanvasChanges(QGraphicsView* canvas, QWidget* receiver)
{
    const QMetaMethod update = receiver->metaObject()->method(receiver->metaObject()->indexOfSlot("update()"));
    for (const char* name : { "zoomChanged", "repeatModeChanged" }) {
        const QMetaMethod signal = signalNamed(canvas->metaObject(), name);
        // A canvas lacking one of the signals is skipped for that signal and still gets the other
        // connection.
        if (signal.isValid())
            QObject::connect(canvas, signal, receiver, update);
    }
}

}  // namespace zoravi::ui_theme
