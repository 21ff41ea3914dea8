// Writes the recoloured full-size working image as a new PNG file: through a temporary file beside the target and
// a move that never replaces an existing file, so neither a half-written nor an overwritten file can result.
#pragma once

#include "recolor/recolor_engine.h"

#include <QImage>
#include <QString>

#include <atomic>

namespace zoravi::recolor {

// Empty on success, else the text to show.
QString exportPng(const QImage& working, const Settings& settings, const QString& targetPath,
                  const std::atomic<bool>* cancel);

}  // namespace zoravi::recolor
