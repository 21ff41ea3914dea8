// What the repeat tools need of the workflow dock, which implements it: whether the repeat-check category is the
// current one, and the status card of its repeat panel.
#pragma once

#include <QString>

namespace zoravi {

class RepeatWorkflow {
public:
    virtual ~RepeatWorkflow() = default;

    // True while the repeat-check category is the current workflow category.
    virtual bool repeatCategoryActive() const = 0;
    // Shows a verdict or progress text on the repeat panel's status card.
    virtual void showRepeatResult(const QString& text) = 0;
};

}  // namespace zoravi
