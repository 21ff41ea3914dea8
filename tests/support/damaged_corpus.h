// The broad damaged-picture corpus that every reading path is run against: continuous-tone JPEGs (baseline and
// progressive) damaged inside their scan data at several places (bytes overwritten, a run removed, cut with and
// without an end marker appended; damage that libjpeg itself reports, as a change its decoding passes over without
// a trace is told by no reader), continuous-tone files of every other format cut short, and the damaged_images
// cases; beside them whole JPEGs that libjpeg still warns about (the end marker missing, padding before it).
#pragma once

#include <QString>
#include <QStringList>

namespace zoravi::test {

// The file names of the damaged cases; the suffix picks the format.
QStringList damagedCorpusNames();

// The whole cases: JPEGs that lack only their end-of-image marker, and one with two bytes of an encoder's padding
// before it.
QStringList wholeCorpusNames();

// Writes the case named by the path's file name (of either list); returns an error text, empty on success.
QString writeCorpusFile(const QString& path);

// libjpeg's own opinion of a JPEG, independent of the program's readers: the number of warnings a plain decode of
// the file gave, or -1 when libjpeg refused it outright.
int libjpegWarnings(const QString& path);

}  // namespace zoravi::test
