// Website roles attached to ordinary widgets: a walk over a window's tree gives each qualifying widget a role by
// class, object name and place; a bound widget carries "websiteRole" and a hidden binding that appends the role
// rules to its own sheet and drives its border overlays and surface effect through size, state and theme changes.
#pragma once

#include <QString>

class QObject;
class QWidget;

namespace zoravi::ui_theme::website {

// The role the assignment gives this widget; empty for none.
QString roleFor(const QWidget* widget);

// Assigns and binds roles below the root (the root included); new bindings have applied once on return.
void refreshRoles(QWidget* root);

// Binds one widget; the first role bound stays for the widget's life.
void bindRole(QWidget* widget, const QString& role);

// Refreshes the root's roles whenever it is shown, and once on the next event-loop turn.
void observeTree(QObject* root);

// Runs every queued re-apply below the root now.
void applyPending(QWidget* root);

}  // namespace zoravi::ui_theme::website
