// One large file (default 2 GiB) from computer A to computer B over loopback by each transfer route the engine
// offers, end to end: two transfer engines in processes of their own (this program started again with --engine),
// signed in to the real local service that runs in this process, the route chosen on A with the transport mode.
// A route's time runs from B's acceptance until B has saved and verified the file. Beside it, in the same run, the
// two limits a route can at best reach: the crypto limit (`openssl speed -evp aes-256-gcm -elapsed`, 1 MiB blocks,
// the cipher of the sealed frames) and the socket limit (a plain `socat` copy of the same file over loopback into
// /dev/null; the same copy into a file is shown beside it). Ratios are against the lower of the two limits.
// Options: --size MiB (2048), --routes direct,relay,cloud, --dir DIR (a temporary folder), --runs N (1).
#include "bench_harness.h"

#include "account/session.h"
#include "service/http_service.h"
#include "transfer/controller.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>

using namespace zoravi;

namespace {

constexpr qint64 MiB = 1024 * 1024;
const QString userName = QStringLiteral("bench");
const QString password = QStringLiteral("a long enough password");

double gbPerSecond(qint64 bytes, qint64 ms)
{
    return ms > 0 ? double(bytes) / 1e9 / (double(ms) / 1000.0) : 0.0;
}

// ---- The engine side: one computer, driven by JSON lines on standard input. ----

void publish(const transfer::Controller& controller)
{
    QJsonArray devices;
    for (const QJsonValue& device : controller.devices())
        devices.append(device.toObject().value(QStringLiteral("id")));
    QJsonArray tasks;
    for (const QJsonValue& value : controller.tasks()) {
        const QJsonObject view = value.toObject();
        const QString id = view.value(QStringLiteral("id")).toString();
        tasks.append(QJsonObject { { "id", id },
                                   { "state", view.value(QStringLiteral("state")) },
                                   { "error", view.value(QStringLiteral("error")) },
                                   { "phase", view.value(QStringLiteral("phase")) },
                                   { "outgoing", view.value(QStringLiteral("outgoing")) },
                                   { "local_path", controller.localPath(id) } });
    }
    const QJsonObject state { { "device", controller.deviceId() }, { "user", controller.userId() },
                              { "devices", devices },           { "tasks", tasks } };
    const QByteArray line = QJsonDocument(state).toJson(QJsonDocument::Compact) + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fflush(stdout);
}

// Accepts every offer it receives; sends and sets the mode on command.
int runEngine(QCoreApplication& app, const QUrl& url)
{
    const QString sessionPath = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    QDir().mkpath(sessionPath);
    account::Session session(nullptr, sessionPath + "/session.dpapi", url, 10000);
    transfer::ControllerTimings timings;
    timings.heartbeatIntervalMs = 50;
    transfer::Controller controller(session, nullptr, transfer::PeerListener::LocalHost, timings);
    QObject::connect(&controller, &transfer::Controller::changed, &app, [&] {
        for (const QJsonValue& value : controller.tasks()) {
            const QJsonObject view = value.toObject();
            if (view.value(QStringLiteral("state")).toString() == QLatin1String("offered")
                && !view.value(QStringLiteral("outgoing")).toBool())
                controller.accept(view.value(QStringLiteral("id")).toString());
        }
        publish(controller);
    });
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray buffer;
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char chunk[4096];
        const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (got <= 0) {
            app.quit();
            return;
        }
        buffer.append(chunk, got);
        qsizetype end;
        while ((end = buffer.indexOf('\n')) >= 0) {
            const QJsonObject command = QJsonDocument::fromJson(buffer.left(end)).object();
            buffer.remove(0, end + 1);
            const QString op = command.value(QStringLiteral("op")).toString();
            if (op == QLatin1String("mode"))
                controller.setTransportMode(command.value(QStringLiteral("mode")).toString());
            else if (op == QLatin1String("send"))
                controller.sendFiles({ command.value(QStringLiteral("path")).toString() },
                                     command.value(QStringLiteral("to")).toString());
            else if (op == QLatin1String("quit"))
                app.quit();
            publish(controller);
        }
    });
    session.signIn(userName, password);
    return app.exec();
}

// ---- The measuring side. ----

bool waitUntil(const std::function<bool()>& condition, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::usleep(200);
    }
    return true;
}

class EngineProcess {
public:
    EngineProcess(const QString& folder, const QUrl& url) : m_folder(folder), m_url(url) {}
    ~EngineProcess()
    {
        if (!m_process)
            return;
        command({ { "op", "quit" } });
        if (!m_process->waitForFinished(10000))
            m_process->kill();
        m_process->waitForFinished();
    }

    QString receiveFolder() const { return m_folder + "/inbox"; }

    bool start()
    {
        QDir().mkpath(m_folder);
        QSettings settings(m_folder + "/transfer.ini", QSettings::IniFormat);
        settings.setValue("receive/directory", receiveFolder());
        settings.sync();
        m_process = std::make_unique<QProcess>();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("HOME", m_folder);
        environment.insert("XDG_DATA_HOME", m_folder + "/data");
        environment.insert("XDG_CONFIG_HOME", m_folder + "/config");
        environment.insert("XDG_CACHE_HOME", m_folder + "/cache");
        environment.insert("ZORAVI_TRANSFER_SETTINGS", m_folder + "/transfer.ini");
        m_process->setProcessEnvironment(environment);
        m_process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QObject::connect(m_process.get(), &QProcess::readyReadStandardOutput, m_process.get(), [this] {
            while (m_process->canReadLine()) {
                const QJsonObject state = QJsonDocument::fromJson(m_process->readLine()).object();
                if (!state.isEmpty())
                    m_state = state;
            }
        });
        m_process->start(QCoreApplication::applicationFilePath(), { "--engine", m_url.toString() });
        return m_process->waitForStarted(10000)
            && waitUntil([this] { return m_state.value("user").toInteger() > 0; }, 30000);
    }

    void command(const QJsonObject& command)
    {
        m_process->write(QJsonDocument(command).toJson(QJsonDocument::Compact) + '\n');
    }

    QString device() const { return m_state.value("device").toString(); }
    bool lists(const QString& device) const { return m_state.value("devices").toArray().contains(device); }
    QJsonArray tasks() const { return m_state.value("tasks").toArray(); }
    QJsonObject task(const QString& id) const
    {
        for (const QJsonValue& view : tasks()) {
            if (view.toObject().value("id").toString() == id)
                return view.toObject();
        }
        return {};
    }

private:
    QString m_folder;
    QUrl m_url;
    std::unique_ptr<QProcess> m_process;
    QJsonObject m_state;
};

// Continuous-tone bytes, so the source is neither zeros nor a counter.
bool makeSource(const QString& path, qint64 bytes)
{
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    QByteArray block(MiB, Qt::Uninitialized);
    quint32 state = 12345;
    for (qint64 index = 0; index * MiB < bytes; ++index) {
        for (qint64 i = 0; i < MiB; ++i) {
            state = state * 1664525u + 1013904223u;
            block[i] = char((i / 7 + index * 13) % 200 + (state >> 29));
        }
        const qint64 count = std::min<qint64>(MiB, bytes - index * MiB);
        if (out.write(block.constData(), count) != count)
            return false;
    }
    return out.flush();
}

std::optional<double> opensslLimit(const QString& openssl)
{
    QProcess process;
    process.start(openssl, { "speed", "-mr", "-evp", "aes-256-gcm", "-elapsed", "-bytes", "1048576", "-seconds", "3" });
    if (!process.waitForFinished(60000) || process.exitCode() != 0)
        return std::nullopt;
    // "+F:<n>:AES-256-GCM:<bytes per second>"
    static const QRegularExpression line(QStringLiteral("^\\+F:\\d+:[^:]+:([0-9.]+)"),
                                         QRegularExpression::MultilineOption);
    const QRegularExpressionMatch match = line.match(QString::fromLatin1(process.readAllStandardOutput()));
    if (!match.hasMatch())
        return std::nullopt;
    return match.captured(1).toDouble() / 1e9;
}

quint16 freePort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

// The same file over a loopback socket, into /dev/null (target empty: the socket limit) or into a new file beside
// the receive folders, as the routes write theirs.
std::optional<double> socatLimit(const QString& socat, const QString& source, const QString& target, qint64 bytes)
{
    if (!target.isEmpty())
        QFile::remove(target);
    const QString port = QString::number(freePort());
    QProcess receiver;
    if (target.isEmpty())
        receiver.setStandardOutputFile(QProcess::nullDevice());
    receiver.start(socat, { "-u", "-b", "1048576", QStringLiteral("TCP-LISTEN:%1,bind=127.0.0.1,reuseaddr").arg(port),
                            target.isEmpty() ? QStringLiteral("STDOUT") : QStringLiteral("CREATE:%1").arg(target) });
    if (!receiver.waitForStarted(5000))
        return std::nullopt;
    QThread::msleep(300);  // listening
    QElapsedTimer clock;
    clock.start();
    QProcess sender;
    sender.start(socat, { "-u", "-b", "1048576", QStringLiteral("OPEN:%1,rdonly").arg(source),
                          QStringLiteral("TCP:127.0.0.1:%1").arg(port) });
    const bool ok = sender.waitForFinished(600000) && receiver.waitForFinished(600000) && sender.exitCode() == 0
        && receiver.exitCode() == 0 && (target.isEmpty() || QFileInfo(target).size() == bytes);
    const qint64 ms = clock.elapsed();
    if (!target.isEmpty())
        QFile::remove(target);
    return ok ? std::optional<double>(gbPerSecond(bytes, ms)) : std::nullopt;
}

// Sends the source from A to B in the route's mode; the milliseconds from B's acceptance to B's saved file.
std::optional<qint64> sendByRoute(EngineProcess& a, EngineProcess& b, const QString& mode, const QString& source)
{
    a.command({ { "op", "mode" }, { "mode", mode } });
    QStringList known;
    for (const QJsonValue& view : b.tasks())
        known.append(view.toObject().value("id").toString());
    a.command({ { "op", "send" }, { "path", source }, { "to", b.device() } });
    QString id;
    QElapsedTimer clock;
    const bool accepted = waitUntil([&] {
        for (const QJsonValue& value : b.tasks()) {
            const QJsonObject view = value.toObject();
            if (!known.contains(view.value("id").toString()) && view.value("state").toString() == "accepted") {
                id = view.value("id").toString();
                clock.start();
                return true;
            }
        }
        return false;
    }, 600000);
    if (!accepted)
        return std::nullopt;
    QString failure;
    const bool saved = waitUntil([&] {
        const QJsonObject view = b.task(id);
        failure = view.value("error").toString();
        return !view.value("local_path").toString().isEmpty() || !failure.isEmpty();
    }, 900000);
    const qint64 ms = clock.elapsed();
    if (!saved || !failure.isEmpty()) {
        std::printf("%s: failed: %s\n", qPrintable(mode), qPrintable(failure));
        return std::nullopt;
    }
    const QString received = b.task(id).value("local_path").toString();
    const bool same = QFileInfo(received).size() == QFileInfo(source).size();
    waitUntil([&] { return b.task(id).value("state").toString() == "completed"; }, 60000);
    QFile::remove(received);
    if (!same) {
        std::printf("%s: the received file has the wrong size\n", qPrintable(mode));
        return std::nullopt;
    }
    return ms;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc == 3 && QByteArray(argv[1]) == "--engine")
        return runEngine(app, QUrl(QString::fromLocal8Bit(argv[2])));

    const qint64 bytes = qint64(bench::intFromArguments(argc, argv, "--size", 2048)) * MiB;
    const QStringList routes = bench::stringFromArguments(argc, argv, "--routes", "direct,relay,cloud").split(',');
    const int runs = bench::runsFromArguments(argc, argv, 1);
    QTemporaryDir temporary(bench::stringFromArguments(argc, argv, "--dir", QDir::tempPath()) + "/routes-XXXXXX");
    if (!temporary.isValid()) {
        std::fprintf(stderr, "no working folder\n");
        return 1;
    }
    const QString source = temporary.filePath("pattern-large.tif");
    if (!makeSource(source, bytes)) {
        std::fprintf(stderr, "cannot write the source file\n");
        return 1;
    }

    service::ServiceConfig config;
    config.dataDir = temporary.filePath("service");
    config.port = 0;
    config.passwordCost.log2N = 10;
    service::HttpService service(config);
    QString error;
    if (!service.open() || !service.accounts().addUser({ userName, password, {}, {}, {}, 0 }, &error)
        || !service.listen()) {
        std::fprintf(stderr, "service: %s %s\n", qPrintable(service.error()), qPrintable(error));
        return 1;
    }
    const QUrl url(QStringLiteral("http://127.0.0.1:%1").arg(service.port()));
    EngineProcess a(temporary.filePath("a"), url);
    EngineProcess b(temporary.filePath("b"), url);
    if (!a.start() || !b.start()
        || !waitUntil([&] { return a.lists(b.device()) && b.lists(a.device()); }, 30000)) {
        std::fprintf(stderr, "the engines did not start\n");
        return 1;
    }

    const QString openssl = bench::findTool("openssl");
    const QString socat = bench::findTool("socat");
    std::printf("transfer routes: %lld MiB A -> B over loopback, %d run(s); time from B's acceptance to B's saved "
                "file\n", bytes / MiB, runs);
    for (int run = 0; run < runs; ++run) {
        const std::optional<double> socket = socat.isEmpty() ? std::nullopt : socatLimit(socat, source, {}, bytes);
        const std::optional<double> toFile = socat.isEmpty()
            ? std::nullopt : socatLimit(socat, source, temporary.filePath("socat-copy"), bytes);
        const std::optional<double> crypto = openssl.isEmpty() ? std::nullopt : opensslLimit(openssl);
        std::optional<double> lower;
        if (socket && crypto)
            lower = std::min(*socket, *crypto);
        else if (socket || crypto)
            lower = socket ? socket : crypto;
        const auto shown = [](const std::optional<double>& rate) {
            return rate ? QString::number(*rate, 'f', 3) : QStringLiteral("n/a");
        };
        std::printf("run %d: socat copy over loopback into /dev/null %s GB/s (into a file %s GB/s) | openssl speed "
                    "-evp aes-256-gcm (1 MiB) %s GB/s\n", run + 1, qPrintable(shown(socket)),
                    qPrintable(shown(toFile)), qPrintable(shown(crypto)));
        for (const QString& route : routes) {
            const std::optional<qint64> ms = sendByRoute(a, b, route, source);
            if (!ms)
                continue;
            const double rate = gbPerSecond(bytes, *ms);
            std::printf("  %-6s %8lld ms  %6.3f GB/s", qPrintable(route), *ms, rate);
            if (lower)
                std::printf("  ratio to the lower limit %.2f", rate / *lower);
            std::printf("\n");
            std::fflush(stdout);
        }
    }
    return 0;
}
