// What the repeat tools need of the workflow dock, which implements it: whether the repeat-check category is the
// current one, and the status card of its repeat panel.
#pragma once

#include "imaging/repeat_types.h"

#include <QString>

namespace zoravi {

class RepeatWorkflow {
public:
    virtual ~RepeatWorkflow() = default;

    // True while the repeat-check category is the current workflow category.
    virtual bool repeatCategoryActive() const = 0;
    // Shows a progress or summary text on the repeat panel's status card, in the neutral colour.
    virtual void showRepeatResult(const QString& text) = 0;
    // Shows a file's verdict on the status card, in the colour of its status.
    virtual void showRepeatVerdict(const QString& text, RepeatStatus status) = 0;
};

}  // namespace zoravi
