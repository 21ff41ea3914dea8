// Reads a multipart/form-data request body (RFC 7578) into its named parts, for the image-search upload.
#pragma once

#include <QByteArray>
#include <QList>

#include <optional>

namespace zoravi::service {

struct FormPart {
    QByteArray name;         // Content-Disposition name
    QByteArray filename;     // Content-Disposition filename, empty when none
    QByteArray contentType;  // the part's Content-Type, lower case, empty when none
    QByteArray body;
};

// The boundary parameter of a "multipart/form-data" Content-Type; nullopt for any other type or a boundary that
// is missing, empty, longer than 70 characters or uses characters the RFC does not allow.
std::optional<QByteArray> formBoundary(const QByteArray& contentType);

// The parts in order; nullopt when the body is not a well-formed form with that boundary, has more than maxParts
// parts, or a part head longer than 8 KiB.
std::optional<QList<FormPart>> parseMultipartForm(const QByteArray& body, const QByteArray& boundary, int maxParts = 16);

}  // namespace zoravi::service
