// What the image preview controller asks of the workflow dock: the repeat-check state and layout, and where the
// shown image's size and pasted comparison files go. The dock lives in a higher area and implements this.
#pragma once

#include <QSize>
#include <QStringList>

namespace zoravi {

class PreviewWorkflow {
public:
    virtual ~PreviewWorkflow() = default;

    // The repeat-check category is current.
    virtual bool repeatCheckActive() const = 0;
    // The repeat layout chosen in the repeat panel (a RepeatMode value); 0 when none is chosen.
    virtual int repeatMode() const = 0;
    virtual bool repeatGuidesChecked() const = 0;
    virtual void resetRepeatMode() = 0;
    virtual void uncheckRepeatGuides() = 0;
    virtual void setConversionSource(const QSize& sourceSize, int dpi) = 0;
    virtual void addComparisonFiles(const QStringList& paths) = 0;
};

}  // namespace zoravi
