/*
 * Plays the account and transfer services on a loopback HTTP server and connects a real account
 * session to it. start() has to come first, since it creates the server and the session that the
 * other calls use; signIn() then logs in as a chosen user. Transfer requests all arrive at one RPC
 * route, which picks a handler by the "action" in the body, and the recorded requests can be read
 * back by the same name. The free functions build replies and task records, and read or write the
 * state file kept beside the settings file.
 */
#include "controller_fixture.h"
#include "support/hang_guard.h"

#include "transfer/engine/controller.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>

namespace zoravi::test {
namespace {

QByteArray envelope(const QJsonObject& data)
{
    return QJsonDocument(QJsonObject { { "success", true }, { "data", data } }).toJson(QJsonDocument::Compact);
}

}  // namespace

ControllerFixture::ControllerFixture() = default;

// The session goes first because it talks to the server; the reverse order would leave it without
// its peer.
ControllerFixture::~ControllerFixture()
{
    m_session.reset();
    m_server.reset();
}

// Returns false when the temporary directory could not be made or the server cannot listen. An
// empty settingsFile means transfer.ini in that directory.
bool ControllerFixture::start(const QString& settingsFile)
{
    if (!m_root.isValid())
        return false;
    m_settingsFile = settingsFile.isEmpty() ? m_root.filePath(QStringLiteral("transfer.ini")) : settingsFile;
    // Both variables are set before the session is created, so code reading them later finds the
    // test's own paths.
    m_xdg = std::make_unique<ScopedEnv>("XDG_DATA_HOME", m_root.filePath("xdg").toUtf8());
    m_settings = std::make_unique<ScopedEnv>("ZORAVI_TRANSFER_SETTINGS", m_settingsFile.toUtf8());
    m_server = std::make_unique<LoopbackHttpServer>();
    if (!m_server->listen())
        return false;
    // Every login, session or refresh reply gets a new number, so a renewed token differs from the
    // old one. The first is tok-1 with a refresh token of 42 "r" and a "1", always padded to 43
    // characters.
    const auto tokens = [this] {
        ++m_tokenCounter;
        return rpcReply({ { "token", QStringLiteral("tok-%1").arg(m_tokenCounter) },
                          { "refresh_token", QString::number(m_tokenCounter).rightJustified(43, 'r') },
                          { "user_id", m_userId },
                          { "user", QJsonObject { { "id", m_userId } } } });
    };
    m_server->route("POST", "/api/auth/login", [tokens](const HttpRequest&) { return tokens(); });
    m_server->route("POST", "/api/desktop-security/session", [tokens](const HttpRequest&) { return tokens(); });
    m_server->route("POST", "/api/desktop-security/session/refresh", [tokens](const HttpRequest&) { return tokens(); });
    m_server->route("POST", "/api/desktop-security/session/logout", rpcReply({}));
    m_server->route("GET", "/api/auth/me", [this](const HttpRequest&) {
        return rpcReply({ { "id", m_userId }, { "nickname", "设计师" }, { "username", "designer" }, { "balance", 1.0 } });
    });
    // The handler is looked up on each request, so on() can add or replace one after start(). An
    // action without a handler gets a successful reply with empty data.
    m_server->route("POST", "/api/desktop-transfer/rpc", [this](const HttpRequest& request) {
        const QJsonObject body = QJsonDocument::fromJson(request.body).object();
        const Action handler = m_actions.value(body.value("action").toString());
        return handler ? handler(body) : rpcReply({});
    });
    // Created last: it needs the address of a server that is already listening, with its routes in
    // place.
    m_session = std::make_unique<account::Session>(nullptr, m_root.filePath("session.dpapi"), m_server->baseUrl(),
                                                   10000);
    return true;
}

bool ControllerFixture::signIn(qint64 userId)
{
    // Set before the request goes out, because the token and profile replies read the id from
    // here.
    m_userId = userId;
    m_session->signIn(QStringLiteral("designer"), QStringLiteral("secret"));
    return QTest::qWaitFor([this, userId] { return m_session->userId() == userId && !m_session->isBusy(); }, zoravi::test::HangGuardMs);
}

void ControllerFixture::signOut()
{
    m_session->signOut();
}

void ControllerFixture::on(const QString& action, Action handler)
{
    m_actions.insert(action, std::move(handler));
}

void ControllerFixture::on(const QString& action, const HttpResponse& response)
{
    m_actions.insert(action, [response](const QJsonObject&) { return response; });
}

QList<QJsonObject> ControllerFixture::calls(const QString& action) const
{
    QList<QJsonObject> found;
    for (const HttpRequest& request : m_server->requestsTo("/api/desktop-transfer/rpc")) {
        const QJsonObject body = QJsonDocument::fromJson(request.body).object();
        if (body.value("action").toString() == action)
            found.append(body);
    }
    return found;
}

bool ControllerFixture::waitForCalls(const QString& action, int count, int timeoutMs)
{
    // The count is a total that includes calls made before the wait, so waiting for one more means
    // passing the earlier number plus one.
    return QTest::qWaitFor([&] { return calls(action).size() >= count; }, timeoutMs);
}

namespace {

// Only the folder of the settings file matters: /tmp/t/transfer.ini and user 7 give
// /tmp/t/transfer-state/7/state.json.
QString statePathBeside(const QString& settingsFile, qint64 userId)
{
    return QFileInfo(settingsFile).absolutePath() + QStringLiteral("/transfer-state/%1/state.json").arg(userId);
}

}  // namespace

QString ControllerFixture::statePath(qint64 userId) const
{
    return statePathBeside(m_settingsFile, userId);
}

bool writeState(const QString& settingsFile, qint64 userId, const QJsonObject& state)
{
    const QString path = statePathBeside(settingsFile, userId);
    QFile file(path);
    // The steps run left to right and stop at the first failure; the folder has to exist before
    // the file can be opened.
    return QDir().mkpath(QFileInfo(path).absolutePath()) && file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        && file.write(QJsonDocument(state).toJson(QJsonDocument::Compact)) >= 0;
}

QJsonObject readState(const QString& settingsFile, qint64 userId)
{
    QFile file(statePathBeside(settingsFile, userId));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // Content that is not a JSON object also yields an empty object, just like a file that cannot
    // be opened.
    return QJsonDocument::fromJson(file.readAll()).object();
}

HttpResponse rpcReply(const QJsonObject& data)
{
    return HttpResponse::json(200, envelope(data));
}

HttpResponse rpcRefusal(int status, const QString& detail)
{
    return HttpResponse::json(
        status, QJsonDocument(QJsonObject { { "success", false }, { "detail", detail } }).toJson(QJsonDocument::Compact));
}

QJsonObject heartbeatData(const QJsonArray& devices, const QJsonArray& tasks, qint64 serverTime,
                          const QString& snapshot)
{
    QJsonObject data { { "devices", devices }, { "tasks", tasks }, { "snapshot", snapshot } };
    // A time of 0 leaves the field out altogether, which lets a test send a heartbeat without a
    // server time.
    if (serverTime != 0)
        data.insert("server_time", serverTime);
    return data;
}

QString taskId(int number)
{
    // Pads with zeros on the left to 32 characters: 7 becomes 31 zeros followed by a 7.
    return QString::number(number).rightJustified(32, QLatin1Char('0'));
}

bool heartbeatOnce(transfer::Controller& controller)
{
    QSignalSpy changed(&controller, &transfer::Controller::changed);
    controller.refresh();
    return changed.wait(zoravi::test::HangGuardMs);
}

QJsonObject task(const QString& id, const QString& sender, const QString& recipient, const QString& state,
                 const QJsonObject& extra)
{
    QJsonObject record { { "id", id },           { "sender", sender }, { "recipient", recipient },
                         { "state", state },     { "name", "a.tif" },  { "size", 10 },
                         { "secret", "c2VjcmV0" }, { "updated", 1 } };
    // insert() replaces an existing key, so extra can override the defaults above, such as size,
    // as well as add new fields.
    for (auto it = extra.constBegin(); it != extra.constEnd(); ++it)
        record.insert(it.key(), it.value());
    return record;
}

}  // namespace zoravi::test
