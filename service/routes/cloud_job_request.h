// A job registration as the client sends it ({"request_id","action","params","input"}), checked before any of it
// is used: ids, the action, the size of the parameters, and file facts whose name can never act as a path.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <variant>

namespace zoravi::service {

struct JobRequest {
    QString requestId;
    QString action;
    QJsonObject params;
    QString inputName;
    qint64 inputSize = 0;
    QString inputSha256;
};

struct JobRequestError {
    int status = 400;
    QString detail;
};

constexpr qsizetype MaxJobRequestBytes = 64 * 1024;
constexpr qint64 MaxCloudInputBytes = 1073741824;

std::variant<JobRequest, JobRequestError> parseJobRequest(const QByteArray& body);

// 32 lower-case hexadecimal digits.
bool isCloudId(const QString& id);
// A plain file name with a supported image suffix, at most 255 UTF-8 bytes.
bool isSafeInputName(const QString& name);

}  // namespace zoravi::service
