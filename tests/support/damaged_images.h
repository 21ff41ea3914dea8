// The damaged-picture corpus: whole files made by the test, then cut, spliced or patched the ways real files get
// damaged (scan data lost inside a JPEG, progressive scans missing, PNG data failing its checks, run-length BMP data
// running out, unknown PSD modes, TIFF blocks sharing or lacking data), and the JPEG whose only fault is its
// missing end marker. Every path that reads a picture runs the same table.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace zoravi::test {

// The file names of the damaged cases; the suffix picks the format.
QStringList damagedImageNames();
// The JPEG and PNG (and, with tiff, TIFF) cases only: what the cloud jobs take.
QStringList damagedCloudImageNames(bool tiff = true);

// Writes the case named by the path's file name; returns an error text, empty on success.
QString writeDamagedImage(const QString& path);

// A whole baseline (or progressive) JPEG without its last two bytes, the end-of-image marker; the complete file
// goes to wholePath when one is given. Returns an error text, empty on success.
QString writeJpegWithoutEndMarker(const QString& path, bool progressive, const QString& wholePath = {});

}  // namespace zoravi::test
