/*
 * Builds the check box for the relay and keeps it and the controller in agreement both ways. A
 * toggle by the user goes to the controller, and the controller's changed signal brings mode and
 * sign-in state back to the box through sync.
 */
#include "transfer/panel/transport_section.h"

#include "transfer/engine/controller.h"

#include <QCheckBox>
#include <QLabel>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <QWidget>

namespace zoravi::transfer {
namespace {

const QString relayMode = QStringLiteral("relay");
const QString directMode = QStringLiteral("direct");

// The box shows the mode actually in force; only a signed-in user can change it.
void sync(QCheckBox* box, const Controller& controller)
{
    // Without the blocker, setChecked would emit toggled and the handler would send the mode just
    // read back to the controller.
    const QSignalBlocker blocker(box);
    box->setChecked(controller.transportMode() == relayMode);
    box->setEnabled(controller.userId() != 0);
}

}  // namespace

QWidget* createTransportSection(Controller& controller, QWidget* parent)
{
    auto* section = new QWidget(parent);
    section->setObjectName(QStringLiteral("transferTransportSection"));
    auto* layout = new QVBoxLayout(section);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);

    auto* box = new QCheckBox(QStringLiteral("加速传输（经中转服务器）"), section);
    box->setObjectName(QStringLiteral("transferAcceleration"));
    box->setMinimumHeight(34);
    box->setToolTip(QStringLiteral("影响之后新添加的任务；已有任务重试仍使用原传输方式"));
    layout->addWidget(box);

    auto* hint = new QLabel(QStringLiteral("仅对新添加的任务生效；已有任务重试沿用原方式"), section);
    hint->setObjectName(QStringLiteral("transferTransportScopeHint"));
    hint->setWordWrap(true);
    layout->addWidget(hint);

    QObject::connect(box, &QCheckBox::toggled, section, [box, &controller](bool checked) {
        // A refused change leaves the box already flipped, so sync turns it back to the
        // controller's mode.
        if (!controller.setTransportMode(checked ? relayMode : directMode))
            sync(box, controller);
    });
    QObject::connect(&controller, &Controller::changed, box, [box, &controller] { sync(box, controller); });
    // Sets the first state; later ones come with changed.
    sync(box, controller);
    return section;
}

}  // namespace zoravi::transfer
