// The finished look of the workflow dock: its themed sheet, no title bar, fixed width, painted rail and panel
// backgrounds, a transparent rail scroll area and the gaps between the groups of the work panels.
#pragma once

class QWidget;

namespace zoravi {

// host is the dock's content widget. The dock changes (width, title, backgrounds) apply only when the host's
// parent is a QDockWidget; those and the group gaps happen once, the theme hook on every call.
void configureWorkflowPanel(QWidget* host);

}  // namespace zoravi
