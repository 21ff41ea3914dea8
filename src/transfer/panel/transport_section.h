// The transport section of the transfer panel: one check box that sends new tasks through the relay or directly,
// kept in step with the engine's mode for new tasks.
#pragma once

class QWidget;

namespace zoravi::transfer {

class Controller;

// The section widget, a child of parent; it follows the controller for as long as both live.
QWidget* createTransportSection(Controller& controller, QWidget* parent);

}  // namespace zoravi::transfer
