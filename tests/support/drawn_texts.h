// The texts a widget actually paints, as the painter hands them to the paint engine: what a user reads, after
// any eliding, in the widget's own fonts. Everything else the widget paints is dropped.
#pragma once

#include <QStringList>

class QWidget;

namespace zoravi::test {

// The text runs painted when the widget renders itself (children included), in painting order. One line may come
// as several runs (a run per font), so compare against drawnText.
QStringList drawnTextRuns(QWidget* widget);
// All runs joined: a whole text a user reads shows up in it unbroken, a cut one with "…" instead.
QString drawnText(QWidget* widget);

}  // namespace zoravi::test
