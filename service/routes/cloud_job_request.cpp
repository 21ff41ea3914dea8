/*
 * Turns the body of a job registration into a JobRequest, or into a JobRequestError with the HTTP
 * status and the text for the client. parseJobRequest() works from the outside in and stops at the
 * first failure: size and JSON form, request id and parameters, action, file facts, then the
 * parameters that carry rules of their own. It looks nothing up, so whether a named profile exists
 * is left to the caller.
 */
#include "service/routes/cloud_job_request.h"

#include <QJsonDocument>
#include <QRegularExpression>

namespace zoravi::service {
namespace {

constexpr qsizetype MaxParamsBytes = 16 * 1024;
constexpr qsizetype MaxLabelChars = 100;
constexpr qsizetype MaxNameBytes = 255;

JobRequestError refuse(int status, const char* detail)
{
    return JobRequestError { status, QString::fromUtf8(detail) };
}

}  // namespace

bool isCloudId(const QString& id)
{
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral("[a-f0-9]{32}")));
    return pattern.match(id).hasMatch();
}

bool isSafeInputName(const QString& name)
{
    // The limit is in UTF-8 bytes, not characters: 86 three-byte characters make 258 bytes and are
    // refused.
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") || name.endsWith(u'.')
        || name.endsWith(u' ') || name.toUtf8().size() > MaxNameBytes)
        return false;
    for (const QChar c : name)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f || QStringView(u"/\\:<>\"|?*").contains(c))
            return false;
    // The $ would also match before a trailing newline, but the loop above has already refused
    // control characters.
    static const QRegularExpression supported(QStringLiteral("\\.(tiff?|png|jpe?g)$"),
                                              QRegularExpression::CaseInsensitiveOption);
    return supported.match(name).hasMatch();
}

std::variant<JobRequest, JobRequestError> parseJobRequest(const QByteArray& body)
{
    if (body.size() > MaxJobRequestBytes)
        return refuse(413, "请求内容过大");
    QJsonParseError error {};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return refuse(400, "请求格式错误");
    const QJsonObject object = document.object();
    JobRequest request;
    // Missing or wrongly typed members read as empty strings, which the checks below refuse, so
    // presence needs no test of its own.
    request.requestId = object.value(QLatin1String("request_id")).toString();
    request.action = object.value(QLatin1String("action")).toString();
    const QJsonValue params = object.value(QLatin1String("params"));
    if (!isCloudId(request.requestId) || !params.isObject())
        return refuse(400, "请求格式错误");
    request.params = params.toObject();
    // Measured on the compact form, so the client's own spacing does not count.
    if (QJsonDocument(request.params).toJson(QJsonDocument::Compact).size() > MaxParamsBytes)
        return refuse(413, "任务参数过长");
    if (request.action != QLatin1String("separation") && request.action != QLatin1String("colors-profile")
        && request.action != QLatin1String("colors-apply"))
        return refuse(422, "不支持的处理类型");

    // An input that is not an object becomes an empty one, and its empty name is then refused.
    const QJsonObject input = object.value(QLatin1String("input")).toObject();
    request.inputName = input.value(QLatin1String("name")).toString();
    const QJsonValue sizeValue = input.value(QLatin1String("size"));
    const double size = sizeValue.toDouble(-1);
    request.inputSha256 = input.value(QLatin1String("sha256")).toString();
    static const QRegularExpression digest(QRegularExpression::anchoredPattern(QStringLiteral("[a-f0-9]{64}")));
    // The range is checked before the conversion, so no value outside qint64 is ever converted.
    if (!isSafeInputName(request.inputName) || !sizeValue.isDouble() || !digest.match(request.inputSha256).hasMatch())
        return refuse(422, "图片信息无效");
    if (!(size >= 1 && size <= double(MaxCloudInputBytes)))
        return refuse(413, "图片超过 1 GiB");
    // Refuses fractions: 1.5 converts to 1, which differs from 1.5. Up to 1 GiB a double holds
    // every whole number exactly, so no valid size is lost.
    if (size != double(qint64(size)))
        return refuse(422, "图片信息无效");
    request.inputSize = qint64(size);
    // The label may be left out, but an explicit null or number is refused.
    const QJsonValue label = request.params.value(QLatin1String("label"));
    if (!label.isUndefined() && (!label.isString() || label.toString().size() > MaxLabelChars))
        return refuse(422, "备注过长");
    // Checks the form of the id alone; the profile itself is looked up when the job is registered
    // and again when it is submitted.
    if (request.action == QLatin1String("colors-apply")
        && !isCloudId(request.params.value(QLatin1String("profile")).toString()))
        return refuse(422, "校正表不存在，请刷新后重新选择");
    return request;
}

}  // namespace zoravi::service
