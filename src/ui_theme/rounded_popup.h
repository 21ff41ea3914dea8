// Rounded popups and menus: frameless, translucent, without a system shadow, their corners cleared so that
// nothing of the desktop shows around the rounded body. Without a compositing manager, where transparent pixels
// would show black, the corners are cut off by a window mask instead.
#pragma once

class QWidget;

namespace zoravi::ui_theme {

// Makes a popup or dialog that is not yet shown rounded; a menu gets its corners from its style sheet.
void roundPopup(QWidget* popup, double radius);

// Rounds every menu of the application, present and future; installed once.
void installRoundedMenus();

// Installs the native filter that lets mouse-transparent native child widgets pass the pointer on; once.
void installPassiveInputGuard();

// Whether a native hit test over this widget should fall through to the window below it.
bool passesHitTestThrough(const QWidget* widget);

}  // namespace zoravi::ui_theme
