/*
 * Hands out the folder and file icons from a cache held by one child object of the application.
 * Each call first compares the style and the palette's key with those the cache was filled for and
 * empties both icons when either differs.
 */
#include "folders/entry_icon.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QPalette>
#include <QPointer>

namespace zoravi {

namespace {

// Lives as a child of the application object, so the cached icons go before the application does.
class EntryIcons : public QObject {
public:
    using QObject::QObject;

    QPointer<QStyle> style;
    qint64 paletteKey = 0;
    QIcon folderIcon;
    QIcon fileIcon;
};

}  // namespace

QIcon entryIcon(QStyle* style, QStyle::StandardPixmap which)
{
    // Turns null when the application deletes the object; the next call then builds a new one.
    static QPointer<EntryIcons> instance;
    if (!instance)
        instance = new EntryIcons(QCoreApplication::instance());

    const qint64 key = QGuiApplication::palette().cacheKey();
    if (instance->style != style || instance->paletteKey != key) {
        instance->style = style;
        instance->paletteKey = key;
        instance->folderIcon = QIcon();
        instance->fileIcon = QIcon();
    }
    if (which != QStyle::SP_DirIcon && which != QStyle::SP_FileIcon)
        return style->standardIcon(which);
    QIcon& cached = which == QStyle::SP_DirIcon ? instance->folderIcon : instance->fileIcon;
    if (cached.isNull())
        cached = style->standardIcon(which);
    return cached;
}

}  // namespace zoravi
