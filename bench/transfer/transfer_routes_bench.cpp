// One large file (default 2 GiB) from computer A to computer B over loopback by each transfer route the engine
// offers, end to end: two transfer engines in processes of their own (this program started again with --engine),
// signed in to the real local service that runs in this process, the route chosen on A with the transport mode.
// A route's time runs from B's acceptance until B has saved and verified the file; its split (preparation and
// offer, offer to acceptance, acceptance to the first data, the data run, the final verification) comes from the
// state and phase changes both engines publish. Beside it, in the same run, the limits a route can at best reach:
// the crypto limit (`openssl speed -evp aes-256-gcm -elapsed`, 1 MiB blocks, the cipher of the sealed frames; beside
// it `-evp sha256`, the digest a single-file stream carries and both ends compute), the
// socket limit (a plain `socat` copy of the same file over loopback into /dev/null) and the plain copy of what a
// route does: `socat` reading the same file and writing a new file in B's receive folder over loopback, timed until
// that file is on the disk (fdatasync), as a received file is before it counts as saved. The source is written
// to the disk first and read through before every reader, so every reader starts from the same warm page cache.
// Options: --size MiB (2048), --routes direct,relay,cloud, --dir DIR (a temporary folder), --runs N (1),
// --service-dir DIR (the service's data folder, by default inside the working folder): a service on a machine of
// its own writes the objects it stores to a disk of its own, not to the one the receiving engine writes to.
#include "bench_harness.h"

#include "account/session.h"
#include "service/app/http_service.h"
#include "transfer/engine/controller.h"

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
#include <map>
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
    // Between checks the thread sleeps in its event loop rather than spinning: the service in this process runs
    // on it. The tick wakes it at least every 5 ms.
    QTimer tick;
    tick.start(5);
    while (!condition()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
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

    qint64 processId() const { return m_process->processId(); }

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
    // On the disk before any timing, so that no reader competes with its write-back.
    return out.flush() && ::fsync(out.handle()) == 0;
}

// Every reader starts with the whole source in the page cache.
void warmSource(const QString& path)
{
    QFile source(path);
    if (!source.open(QIODevice::ReadOnly))
        return;
    QByteArray buffer(MiB, Qt::Uninitialized);
    while (source.read(buffer.data(), MiB) > 0) {
    }
}

// `openssl speed` of one algorithm on 1 MiB blocks, in GB/s.
std::optional<double> opensslLimit(const QString& openssl, const QString& algorithm = QStringLiteral("aes-256-gcm"))
{
    QProcess process;
    process.start(openssl, { "speed", "-mr", "-evp", algorithm, "-elapsed", "-bytes", "1048576", "-seconds", "3" });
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

// The same file over a loopback socket, into /dev/null (target empty: the socket limit) or into a new file in the
// receive folder, timed until that file is on the disk (the plain copy of what a route does).
std::optional<double> socatLimit(const QString& socat, const QString& source, const QString& target, qint64 bytes)
{
    warmSource(source);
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
    // On a loaded machine the listener may take longer than that: the sender tries again for a while.
    sender.start(socat, { "-u", "-b", "1048576", QStringLiteral("OPEN:%1,rdonly").arg(source),
                          QStringLiteral("TCP:127.0.0.1:%1,retry=100,interval=0.1").arg(port) });
    const bool sent = sender.waitForFinished(600000) && sender.exitCode() == 0;
    // A sender that never connected leaves the listener waiting for nobody.
    if (!sent)
        receiver.kill();
    bool ok = sent && receiver.waitForFinished(600000) && receiver.exitCode() == 0
        && (target.isEmpty() || QFileInfo(target).size() == bytes);
    if (ok && !target.isEmpty()) {
        QFile copy(target);
        ok = copy.open(QIODevice::ReadOnly) && ::fdatasync(copy.handle()) == 0;
    }
    const qint64 ms = clock.elapsed();
    if (!target.isEmpty())
        QFile::remove(target);
    return ok ? std::optional<double>(gbPerSecond(bytes, ms)) : std::nullopt;
}

// One observed change of a task's state or phase on one engine, in ms since the send command.
struct Step {
    qint64 ms = 0;
    char side = 'A';
    QString state;
    QString phase;
};

struct RouteRun {
    qint64 ms = 0;  // B's acceptance to B's saved file
    QList<Step> steps;
    QString cpuA;  // CPU seconds per GiB of each engine and its busiest threads, from the send to the saved file
    QString cpuB;
    QString cpuService;  // this process: the service's thread and its workers
    // The object store's two halves: the send to A's cloud_ready, and B's download from there to the saved file.
    QString cpuServiceUpload;
    QString cpuServiceDownload;
    qint64 diskWrittenMiB = 0;  // by the whole machine meanwhile
};

// CPU time of every thread of one process over a section, sampled every 100 ms so that threads that end within
// the section (a link's pipeline) keep their last sample.
class ThreadSampler {
public:
    explicit ThreadSampler(qint64 pid) : m_pid(pid) { m_before = sample(); }

    void poll()
    {
        if (m_clock.isValid() && m_clock.elapsed() < 100)
            return;
        m_clock.start();
        for (const auto& [tid, thread] : sample())
            m_latest[tid] = thread;
    }

    // The busiest threads, "name seconds" per GiB moved, and the process's total.
    QString summary(double gib)
    {
        m_clock.invalidate();
        poll();
        std::vector<std::pair<double, QString>> threads;
        double total = 0;
        for (const auto& [tid, thread] : m_latest) {
            const auto before = m_before.find(tid);
            const double seconds =
                double(thread.second - (before == m_before.end() ? 0 : before->second.second)) / 1e9;
            total += seconds;
            if (seconds / gib >= 0.01)
                threads.push_back({seconds / gib, thread.first});
        }
        std::sort(threads.begin(), threads.end(), std::greater<>());
        QStringList parts;
        for (const auto& [perGib, name] : threads)
            parts << QStringLiteral("%1 %2").arg(name).arg(perGib, 0, 'f', 2);
        return QStringLiteral("%1 (%2)").arg(total / gib, 0, 'f', 2).arg(parts.join(QStringLiteral(", ")));
    }

private:
    // Thread id to name and nanoseconds on a core (the first field of schedstat).
    std::map<int, std::pair<QString, qint64>> sample() const
    {
        std::map<int, std::pair<QString, qint64>> threads;
        const QDir tasks(QStringLiteral("/proc/%1/task").arg(m_pid));
        for (const QString& tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile schedstat(tasks.filePath(tid + QStringLiteral("/schedstat")));
            QFile comm(tasks.filePath(tid + QStringLiteral("/comm")));
            if (!schedstat.open(QIODevice::ReadOnly) || !comm.open(QIODevice::ReadOnly))
                continue;
            threads[tid.toInt()] = {QString::fromUtf8(comm.readAll().trimmed()),
                                    schedstat.readAll().split(' ').value(0).toLongLong()};
        }
        return threads;
    }

    qint64 m_pid;
    std::map<int, std::pair<QString, qint64>> m_before;
    std::map<int, std::pair<QString, qint64>> m_latest;
    QElapsedTimer m_clock;
};

// Pages written to block devices since boot, in KiB (the "pgpgout" line of /proc/vmstat).
qint64 diskWrittenKiB()
{
    QFile vmstat(QStringLiteral("/proc/vmstat"));
    if (!vmstat.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : vmstat.readAll().split('\n')) {
        if (line.startsWith("pgpgout "))
            return line.mid(8).trimmed().toLongLong();
    }
    return 0;
}

qint64 firstStep(const QList<Step>& steps, char side, const std::function<bool(const Step&)>& matches)
{
    for (const Step& step : steps) {
        if (step.side == side && matches(step))
            return step.ms;
    }
    return -1;
}

// Where the time of a route went, from the engines' own state and phase changes (each seen within a few ms).
QString timeSplit(const RouteRun& run, qint64 bytes)
{
    const qint64 offered = firstStep(run.steps, 'A', [](const Step& s) { return s.state != "preparing"; });
    const qint64 accepted = firstStep(run.steps, 'B', [](const Step& s) { return s.state == "accepted"; });
    const qint64 firstData = firstStep(run.steps, 'B', [](const Step& s) { return s.phase.contains("传输中"); });
    const qint64 verifying = firstStep(run.steps, 'B', [](const Step& s) { return s.phase == "正在校验"; });
    const qint64 saved = accepted + run.ms;
    // A phase shorter than the engines' publishing is not seen; the data run then ends at the saved file.
    const qint64 dataEnd = verifying >= 0 ? verifying : saved;
    const auto span = [](qint64 from, qint64 to) {
        return from >= 0 && to >= from ? QStringLiteral("%1 ms").arg(to - from) : QStringLiteral("n/a");
    };
    QString line = QStringLiteral("preparation and offer %1 | offer to acceptance %2 | acceptance to the first data "
                                  "%3 | data run %4")
                       .arg(span(0, offered), span(offered, accepted), span(accepted, firstData),
                            span(firstData, dataEnd));
    if (firstData >= 0 && dataEnd > firstData)
        line += QStringLiteral(" (%1 GB/s)").arg(gbPerSecond(bytes, dataEnd - firstData), 0, 'f', 3);
    line += QStringLiteral(" | verification and placing %1").arg(verifying >= 0 ? span(verifying, saved)
                                                                             : QStringLiteral("not seen"));
    const qint64 ready = firstStep(run.steps, 'A', [](const Step& s) { return s.state == "cloud_ready"; });
    if (ready >= 0) {
        const auto rate = [bytes](qint64 ms) { return QString::number(gbPerSecond(bytes, ms) * 1000, 'f', 0); };
        line += QStringLiteral("\n    object store: upload (send to A's cloud_ready) %1 ms, %2 MB/s | download (to B's "
                               "saved file) %3 ms, %4 MB/s\n    CPU s per GiB, service, upload: %5\n    CPU s per GiB, "
                               "service, download: %6")
                    .arg(ready)
                    .arg(rate(ready))
                    .arg(saved - ready)
                    .arg(rate(saved - ready))
                    .arg(run.cpuServiceUpload, run.cpuServiceDownload);
    }
    return line + QStringLiteral("\n    CPU s per GiB, engine A: %1\n    CPU s per GiB, engine B: %2\n    CPU s per GiB, "
                                 "service (this process; its main thread also polls the engines): %3\n    disk written "
                                 "meanwhile %4 MiB, %5 MB/s over the route")
                      .arg(run.cpuA, run.cpuB, run.cpuService)
                      .arg(run.diskWrittenMiB)
                      .arg(run.ms > 0 ? double(run.diskWrittenMiB * MiB) / 1e3 / double(run.ms) : 0.0, 0, 'f', 0);
}

// Sends the source from A to B in the route's mode; the milliseconds from B's acceptance to B's saved file, and
// every state and phase change both engines showed on the way.
std::optional<RouteRun> sendByRoute(EngineProcess& a, EngineProcess& b, const QString& mode, const QString& source)
{
    a.command({ { "op", "mode" }, { "mode", mode } });
    QStringList known;
    for (const QJsonValue& view : b.tasks())
        known.append(view.toObject().value("id").toString());
    for (const QJsonValue& view : a.tasks())
        known.append(view.toObject().value("id").toString());
    warmSource(source);
    RouteRun run;
    ThreadSampler threadsA(a.processId());
    ThreadSampler threadsB(b.processId());
    ThreadSampler threadsService(QCoreApplication::applicationPid());
    const qint64 diskKiB = diskWrittenKiB();
    QElapsedTimer sinceSend;
    sinceSend.start();
    a.command({ { "op", "send" }, { "path", source }, { "to", b.device() } });
    QString id;
    QJsonObject lastA;
    QJsonObject lastB;
    const auto observe = [&](EngineProcess& engine, char side, QJsonObject& last) {
        if (id.isEmpty()) {
            for (const QJsonValue& value : engine.tasks()) {
                if (!known.contains(value.toObject().value("id").toString()))
                    id = value.toObject().value("id").toString();
            }
        }
        const QJsonObject view = engine.task(id);
        if (view.isEmpty() || (view.value("state") == last.value("state") && view.value("phase") == last.value("phase")))
            return;
        last = view;
        run.steps.append({ sinceSend.elapsed(), side, view.value("state").toString(), view.value("phase").toString() });
    };
    qint64 acceptedAt = -1;
    QString failure;
    std::optional<ThreadSampler> downloadService;
    const bool saved = waitUntil([&] {
        observe(a, 'A', lastA);
        observe(b, 'B', lastB);
        threadsA.poll();
        threadsB.poll();
        threadsService.poll();
        if (!downloadService && lastA.value("state").toString() == "cloud_ready") {
            run.cpuServiceUpload = threadsService.summary(double(QFileInfo(source).size()) / double(1024 * MiB));
            downloadService.emplace(QCoreApplication::applicationPid());
        }
        if (downloadService)
            downloadService->poll();
        const QJsonObject view = b.task(id);
        if (acceptedAt < 0 && view.value("state").toString() == "accepted")
            acceptedAt = sinceSend.elapsed();
        failure = view.value("error").toString();
        return !view.value("local_path").toString().isEmpty() || !failure.isEmpty();
    }, 900000);
    if (!saved || !failure.isEmpty() || acceptedAt < 0) {
        std::printf("%s: failed: %s\n", qPrintable(mode), qPrintable(failure));
        return std::nullopt;
    }
    run.ms = sinceSend.elapsed() - acceptedAt;
    const double gib = double(QFileInfo(source).size()) / double(1024 * MiB);
    run.cpuA = threadsA.summary(gib);
    run.cpuB = threadsB.summary(gib);
    run.cpuService = threadsService.summary(gib);
    if (downloadService)
        run.cpuServiceDownload = downloadService->summary(gib);
    run.diskWrittenMiB = (diskWrittenKiB() - diskKiB) / 1024;
    const QString received = b.task(id).value("local_path").toString();
    const bool same = QFileInfo(received).size() == QFileInfo(source).size();
    waitUntil([&] { return b.task(id).value("state").toString() == "completed"; }, 60000);
    QFile::remove(received);
    if (!same) {
        std::printf("%s: the received file has the wrong size\n", qPrintable(mode));
        return std::nullopt;
    }
    return run;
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

    const QString serviceFolder = bench::stringFromArguments(argc, argv, "--service-dir", {});
    std::optional<QTemporaryDir> serviceTemporary;
    if (!serviceFolder.isEmpty()) {
        serviceTemporary.emplace(serviceFolder + "/routes-service-XXXXXX");
        if (!serviceTemporary->isValid()) {
            std::fprintf(stderr, "no service folder\n");
            return 1;
        }
    }
    service::ServiceConfig config;
    config.dataDir = serviceTemporary ? serviceTemporary->filePath("service") : temporary.filePath("service");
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

    QDir().mkpath(b.receiveFolder());
    const QString openssl = bench::findTool("openssl");
    const QString socat = bench::findTool("socat");
    std::printf("transfer routes: %lld MiB A -> B over loopback, %d run(s); time from B's acceptance to B's saved "
                "file\n", bytes / MiB, runs);
    for (int run = 0; run < runs; ++run) {
        const std::optional<double> socket = socat.isEmpty() ? std::nullopt : socatLimit(socat, source, {}, bytes);
        const std::optional<double> toFile = socat.isEmpty()
            ? std::nullopt : socatLimit(socat, source, b.receiveFolder() + "/plain-copy.tif", bytes);
        const std::optional<double> crypto = openssl.isEmpty() ? std::nullopt : opensslLimit(openssl);
        // A single-file stream carries a SHA-256 of its body, taken by the sender and again by the receiver.
        const std::optional<double> digest =
            openssl.isEmpty() ? std::nullopt : opensslLimit(openssl, QStringLiteral("sha256"));
        const auto lowerOf = [](const std::optional<double>& x, const std::optional<double>& y) -> std::optional<double> {
            if (x && y)
                return std::min(*x, *y);
            return x ? x : y;
        };
        const std::optional<double> socketLower = lowerOf(socket, crypto);
        const std::optional<double> copyLower = lowerOf(toFile, crypto);
        const auto shown = [](const std::optional<double>& rate) {
            return rate ? QString::number(*rate, 'f', 3) : QStringLiteral("n/a");
        };
        std::printf("run %d: socat over loopback into /dev/null %s GB/s | socat file -> file in B's receive folder, "
                    "until on the disk %s GB/s | openssl speed -evp aes-256-gcm (1 MiB) %s GB/s | openssl speed "
                    "-evp sha256 (1 MiB) %s GB/s\n", run + 1, qPrintable(shown(socket)), qPrintable(shown(toFile)),
                    qPrintable(shown(crypto)), qPrintable(shown(digest)));
        std::map<QString, double> rates;
        for (const QString& route : routes) {
            const std::optional<RouteRun> sent = sendByRoute(a, b, route, source);
            if (!sent)
                continue;
            const double rate = gbPerSecond(bytes, sent->ms);
            rates[route] = rate;
            std::printf("  %-6s %8lld ms  %6.3f GB/s", qPrintable(route), sent->ms, rate);
            if (socketLower)
                std::printf("  | / lower of openssl and socat into /dev/null %.2f", rate / *socketLower);
            if (copyLower)
                std::printf("  | / lower of openssl and the file copy %.2f", rate / *copyLower);
            std::printf("\n    %s\n", qPrintable(timeSplit(*sent, bytes)));
            QStringList steps;
            for (const Step& step : sent->steps)
                steps << QStringLiteral("%1 %2 %3%4").arg(step.ms).arg(QChar::fromLatin1(step.side)).arg(step.state,
                    step.phase.isEmpty() ? QString() : QStringLiteral(" ") + step.phase);
            std::printf("    steps (ms since the send, engine, state, phase): %s\n", qPrintable(steps.join(", ")));
            std::fflush(stdout);
        }
        // The service's routes beside the direct one of the same run (the target: at least half of it).
        if (rates.count(QStringLiteral("direct")) && rates.at(QStringLiteral("direct")) > 0) {
            QStringList ratios;
            for (const auto& [route, rate] : rates) {
                if (route != QLatin1String("direct"))
                    ratios << QStringLiteral("%1 %2 MB/s = %3 of direct").arg(route).arg(rate * 1000, 0, 'f', 0)
                                  .arg(rate / rates.at(QStringLiteral("direct")), 0, 'f', 2);
            }
            std::printf("  run %d: direct %.0f MB/s | %s\n", run + 1, rates.at(QStringLiteral("direct")) * 1000,
                        qPrintable(ratios.join(QStringLiteral(" | "))));
            std::fflush(stdout);
        }
    }
    return 0;
}
