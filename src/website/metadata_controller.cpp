/*
 * Answers a click on a result's source link and runs the administrator's metadata actions, both
 * over the account session. A link is looked for in the cache, then in the row, and only then
 * asked from the service; each question is filed under a search and ref key until its reply takes
 * it out again. Metadata actions run one at a time behind a busy flag. Both kinds of request carry
 * the same context object, and reset() replaces it together with clearing the cache, the waiting
 * entries and the flag. Results and errors reach the user as text through message().
 */
#include "website/metadata_controller.h"

#include "account/session.h"
#include "website/result_records.h"

#include <QDesktopServices>
#include <QJsonArray>
#include <QJsonDocument>
#include <QToolTip>
#include <QWidget>

namespace zoravi::website {
namespace {

constexpr int MaxSourceUrlChars = 8192;
constexpr int ToolTipMs = 3500;

bool hasControlCharacter(const QString& text)
{
    for (const QChar c : text) {
        if (c.unicode() <= 0x1f)
            return true;
    }
    return false;
}

// Joins both ids into one hash key. openSource() lets only ids through that pass isHexId, so the
// slash cannot occur inside either part.
QString sourceKey(const QString& search, const QString& ref)
{
    return search + u'/' + ref;
}

// "complete" wins over "phase": an object that is complete and also says "paused" gets the yes
// text.
QString doneText(const QJsonObject& object, const QString& yes, const QString& no)
{
    if (object.value(QLatin1String("complete")).toBool())
        return yes;
    if (object.value(QLatin1String("phase")).toString() == QLatin1String("paused"))
        return QStringLiteral("已暂停");
    return no;
}

}  // namespace

// Returns an empty URL as soon as one test fails, so callers only need isEmpty(). The text comes
// from the service and ends up in the user's browser, hence the tests for length, control
// characters, scheme, host and user info before it is handed on.
QUrl originalSiteUrl(const QJsonObject& object)
{
    if (!canOpenOriginalSite(object))
        return {};
    const QString text = object.value(QLatin1String("source_url")).toString();
    if (text.size() > MaxSourceUrlChars || hasControlCharacter(text))
        return {};
    // Strict mode rejects malformed text instead of repairing it, so a link is not opened in a
    // form that differs from what was sent.
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid())
        return {};
    const QString scheme = url.scheme();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return {};
    if (url.host(QUrl::FullyDecoded).isEmpty() || !url.userInfo().isEmpty())
        return {};
    return url;
}

QString countText(const QJsonObject& object, const QString& name)
{
    const QJsonValue value = object.value(name);
    if (!value.isDouble())
        return QStringLiteral("—");
    // The fixed format with no decimals keeps large counts readable: 1234567 stays "1234567",
    // where the default format would give "1.23457e+06".
    return QString::number(value.toDouble(), 'f', 0);
}

qint64 metadataAdministratorId()
{
    return qint64(ZORAVI_MATERIAL_ADMIN_ID);
}

MetadataController::MetadataController(account::Session& session, QObject* parent)
    : QObject(parent)
    , m_session(&session)
    , m_requestContext(new QObject(this))
    , m_userId(session.userId())
{
    connect(m_session, &account::Session::changed, this, &MetadataController::onSessionChanged);
}

bool MetadataController::isPending(const QString& search, const QString& ref) const
{
    return m_pendingSources.contains(sourceKey(search, ref));
}

// Both senders hand this object to the session with their request. Deleting it parts with the
// answers still awaited, and the new one serves the requests that follow.
void MetadataController::replaceContext()
{
    delete m_requestContext;
    m_requestContext = new QObject(this);
}

// The waiting entries and the busy flag are cleared along with the context: the dropped replies
// will not come back to clear them, and later clicks or actions would stay blocked.
void MetadataController::reset()
{
    replaceContext();
    m_sourceReplies.clear();
    m_pendingSources.clear();
    m_busy = false;
    m_operateAction.clear();
}

void MetadataController::onSessionChanged()
{
    // A new account must not see answers fetched for the previous one, so the cache goes as well.
    // The id is stored before the reset, which makes the next signal for the same account a no-op
    // here.
    if (m_session->userId() != m_userId) {
        m_userId = m_session->userId();
        reset();
        return;
    }
    // A request refused with 401 is sent again by the gateway once the session has renewed its token; nothing
    // else is asked again.
    if ((!m_pendingSources.isEmpty() || m_busy) && !m_session->isSignedIn())
        reset();
}

// Always ends in one text, shown as a tool tip below the anchor if there is one and sent through
// message() in either case. The reason for a missing link comes from "metadata_status"; unknown or
// absent values get the general text.
void MetadataController::openSourceUrl(const QJsonObject& object, QWidget* anchor)
{
    QString text;
    const QUrl url = originalSiteUrl(object);
    if (!url.isEmpty()) {
        text = QDesktopServices::openUrl(url) ? QStringLiteral("已打开原网站")
                                              : QStringLiteral("无法打开浏览器，请检查默认浏览器设置");
    } else {
        const QString status = object.value(QLatin1String("metadata_status")).toString();
        if (status == QLatin1String("pending"))
            text = QStringLiteral("原文件备注尚未读取，请稍后重试");
        else if (status == QLatin1String("unreadable"))
            text = QStringLiteral("原文件属性暂时无法读取");
        else
            text = QStringLiteral("原文件备注中没有可用的原站链接");
    }
    if (anchor)
        QToolTip::showText(anchor->mapToGlobal(QPoint(0, anchor->height())), text, anchor, QRect(), ToolTipMs);
    emit message(text);
}

// Goes from the cheapest answer to the dearest, and sends a request only when neither the cache
// nor the row settles the matter. Does nothing when signed out, for a malformed id, or for a row
// that may not be linked.
void MetadataController::openSource(const QString& search, const QJsonObject& row, QWidget* anchor)
{
    if (!canOpenOriginalSite(row) || !m_session->isSignedIn())
        return;
    const QString ref = row.value(QLatin1String("ref")).toString();
    // Both ids become parts of the request path in sendSource(), so they are checked before
    // anything else uses them.
    if (!isHexId(search, 32) || !isHexId(ref, 64))
        return;
    const QString key = sourceKey(search, ref);
    // A second click on the same result while its answer is on the way is ignored rather than sent
    // twice.
    if (m_pendingSources.contains(key))
        return;
    // An earlier answer goes before the row, because the row keeps the state it had when the
    // search returned.
    if (const auto cached = m_sourceReplies.constFind(key); cached != m_sourceReplies.cend()) {
        openSourceUrl(*cached, anchor);
        return;
    }
    if (!originalSiteUrl(row).isEmpty()) {
        openSourceUrl(row, anchor);
        return;
    }
    const QString status = row.value(QLatin1String("metadata_status")).toString();
    // These two states are final for the row, so the user gets the reason without a request. Other
    // states, "pending" among them, go on to ask the service.
    if (status == QLatin1String("empty") || status == QLatin1String("unreadable")) {
        openSourceUrl(row, anchor);
        return;
    }
    // The entry must exist before sendSource() runs, which reads the ids back from it by key.
    m_pendingSources.insert(key, PendingSource { search, ref, anchor });
    emit message(QStringLiteral("正在读取原文件备注…"));
    sendSource(key);
}

void MetadataController::sendSource(const QString& key)
{
    // This reference into the hash is valid only until the hash changes. The ids are copied into
    // the request first, and the reply handler captures the key instead.
    const PendingSource& pending = m_pendingSources[key];
    account::WebsiteRequest request;
    request.method = "POST";
    request.path = searchPath(pending.search) + QStringLiteral("/sources/") + pending.ref;
    request.body = "{}";
    request.contentType = QStringLiteral("application/json");
    m_session->request(request, m_requestContext,
                       [this, key](const QByteArray& body, int, const QString& error) { onSourceReply(key, body, error); });
}

void MetadataController::onSourceReply(const QString& key, const QByteArray& body, const QString& error)
{
    // Taking the entry out first means that a failed request can be repeated by another click, and
    // that every return below leaves nothing pending.
    const PendingSource pending = m_pendingSources.take(key);
    if (!error.isEmpty()) {
        emit message(error);
        return;
    }
    const QJsonDocument document = QJsonDocument::fromJson(body);
    if (!document.isObject()) {
        emit message(QStringLiteral("原站属性响应无效"));
        return;
    }
    const QJsonObject reply = document.object();
    // A "pending" answer is not kept, so the next click asks again and can find the link once the
    // notes have been read.
    if (reply.value(QLatin1String("metadata_status")).toString() != QLatin1String("pending")) {
        // A full cache is emptied as a whole instead of by age; at 4096 entries the next answer
        // starts a new one, and dropped answers are simply asked for again.
        if (m_sourceReplies.size() >= MaxCachedReplies)
            m_sourceReplies.clear();
        m_sourceReplies.insert(key, reply);
    }
    // A request without an anchor, or whose anchor is gone (the preview was closed), opens nothing.
    if (pending.anchor)
        openSourceUrl(reply, pending.anchor);
}

// Starts nothing while an earlier action is unanswered or when another account is signed in. The
// action name becomes the last part of the request path, so only the three known words pass.
void MetadataController::operate(const QString& action)
{
    if (m_busy || m_session->userId() != metadataAdministratorId())
        return;
    if (action != QLatin1String("status") && action != QLatin1String("index") && action != QLatin1String("pause"))
        return;
    m_busy = true;
    m_operateAction = action;
    emit message(QStringLiteral("正在读取图库标记状态…"));
    sendOperate();
}

void MetadataController::sendOperate()
{
    account::WebsiteRequest request;
    // "status" only reads and goes out as GET; "index" and "pause" change something and use POST.
    request.method = m_operateAction == QLatin1String("status") ? QByteArray("GET") : QByteArray("POST");
    request.path = QStringLiteral("/api/material-library/metadata/") + m_operateAction;
    request.body = "{}";
    request.contentType = QStringLiteral("application/json");
    // The reply handler needs its own copy, because m_operateAction is cleared as soon as the
    // answer arrives.
    const QString action = m_operateAction;
    m_session->request(request, m_requestContext, [this, action](const QByteArray& body, int, const QString& error) {
        onOperateReply(action, body, error);
    });
}

void MetadataController::onOperateReply(const QString& action, const QByteArray& body, const QString& error)
{
    // The flag is cleared before any message goes out, so a slot on message() may already start
    // the next action.
    m_busy = false;
    m_operateAction.clear();
    if (!error.isEmpty()) {
        emit message(error);
        return;
    }
    emit message(metadataStatusText(action, body));
}

// A body that is not a JSON object counts as one without devices. The result is then the
// "unavailable" line, or for "index" just the note that the work was requested.
QString metadataStatusText(const QString& action, const QByteArray& body)
{
    const QJsonObject object = QJsonDocument::fromJson(body).object();
    QStringList lines;
    if (action == QLatin1String("index"))
        lines << QStringLiteral("已请求后台补全；启动不代表完成，可稍后查看进度。");
    const QJsonArray devices = object.value(QLatin1String("devices")).toArray();
    for (const QJsonValue& deviceValue : devices) {
        const QJsonObject device = deviceValue.toObject();
        QString state = doneText(device, QStringLiteral("本轮已完成"), QStringLiteral("尚未完成"));
        // A missing "ok" counts as a failure. The device's own message then replaces the state and
        // its counts are left out, but its libraries are still listed.
        if (!device.value(QLatin1String("ok")).toBool(false)) {
            state = device.value(QLatin1String("message")).toString();
        } else if (device.value(QLatin1String("processed")).isDouble()) {
            // With 120 processed, 500 in total and 3 errors this adds " · 120 / 500 · 错误 3" to the
            // state.
            state += QStringLiteral(" · %1 / %2 · 错误 %3")
                         .arg(countText(device, QStringLiteral("processed")), countText(device, QStringLiteral("total")),
                              countText(device, QStringLiteral("errors")));
        }
        lines << device.value(QLatin1String("device_name")).toString() + QStringLiteral("：") + state;
        const QJsonArray libraries = device.value(QLatin1String("libraries")).toArray();
        for (const QJsonValue& libraryValue : libraries) {
            const QJsonObject library = libraryValue.toObject();
            const QString libraryState = doneText(library, QStringLiteral("已完成"), QStringLiteral("未完成"));
            // All eight values go into one arg() call, which fills the places in a single pass; a
            // library name containing "%3" is therefore kept as it is and does not swallow a
            // count.
            lines << QStringLiteral("%1：%2 · %3/%4 · 链接 %5 · 标记 %6 · 空 %7 · 错误 %8")
                         .arg(library.value(QLatin1String("name")).toString(), libraryState,
                              countText(library, QStringLiteral("processed")), countText(library, QStringLiteral("total")),
                              countText(library, QStringLiteral("with_url")), countText(library, QStringLiteral("with_tags")),
                              countText(library, QStringLiteral("empty")), countText(library, QStringLiteral("errors")));
        }
    }
    return lines.isEmpty() ? QStringLiteral("图库标记状态暂不可用") : lines.join(u'\n');
}

}  // namespace zoravi::website

#include "moc_metadata_controller.cpp"
