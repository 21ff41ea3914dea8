// One transfer engine in a process of its own, for the tests that run two computers against one service: its data
// folder comes from the environment (ZORAVI_TRANSFER_SETTINGS, XDG_*), commands arrive as JSON lines on standard
// input, and after every change of the engine its whole visible state goes out as one JSON line.
//   engine_peer URL USER PASSWORD HEARTBEAT_MS [unreachable] [attempt-window=MS] [checkpoint=MS,BYTES]
//               [hold-after=BYTES] [resume=FIRST_MS,MAX_MS] [free-space=PATH] [cleanup-held]
// "unreachable": the peer server does not listen, so no other computer can dial this one.
// "attempt-window=MS": how long each direct attempt of the receiving side waits (the product's default otherwise).
// "checkpoint=MS,BYTES": the receive writers record where to resume this often (every second or 32 MiB otherwise).
// "resume=FIRST_MS,MAX_MS": the automatic retry of an interrupted task waits FIRST_MS at first, doubled up to MAX_MS.
// "free-space=PATH": the room left for the receive folder is the number written in the file PATH, read at each
// check (the disk's own otherwise), so a test fills and frees a disk without filling one.
// "hold-after=BYTES": a sending run stops once its frames reach BYTES of the payload and stays there until it is
// cancelled (or the process ends), so a test meets a transfer at a known point, however fast it runs.
// "cleanup-held": the cleanups of finished tasks wait until the command "release-cleanup", so that a test sees
// what a task leaves behind in the moment between its end and its cleanup, however fast that runs.
// Commands: {"op":"send","paths":[...],"to":ID} {"op":"accept"|"decline"|"cancel"|"retry"|"remove","id":ID}
//           {"op":"transport-mode","mode":MODE} {"op":"release-cleanup"} {"op":"quit"}
//           {"op":"pair","name":NAME,"remark":REMARK}: asks for this computer's connection code under its own name NAME
//           and approves every pairing request with REMARK; the code is published as "code".
#include "account/session.h"
#include "transfer/engine/auto_sender.h"
#include "transfer/engine/controller.h"
#include "transfer/link/request_serving.h"
#include "transfer/payload/checkpoint_interval.h"
#include "transfer/payload/task_cleanup.h"
#include "transfer/pairing/contact_profiles.h"
#include "transfer/pairing/contacts.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QSemaphore>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QUrl>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <unistd.h>

using namespace zoravi;

namespace {

void publish(const transfer::Controller& controller, const transfer::AutoSender& sender)
{
    QJsonArray devices;
    for (const QJsonValue& device : controller.devices())
        devices.append(device.toObject().value("id"));
    QJsonArray tasks = controller.tasks();
    for (qsizetype i = 0; i < tasks.size(); ++i) {
        QJsonObject view = tasks.at(i).toObject();
        view.insert("local_path", controller.localPath(view.value("id").toString()));
        tasks.replace(i, view);
    }
    QJsonObject messages;
    for (const QJsonValue& device : devices)
        messages.insert(device.toString(), sender.statusText(device.toString()));
    const QJsonObject state { { "device", controller.deviceId() }, { "user", controller.userId() },
                              { "devices", devices },           { "tasks", tasks },
                              { "notice", controller.notice() }, { "status", controller.statusText() },
                              { "messages", messages },         { "code", controller.contacts()->code() } };
    const QByteArray line = QJsonDocument(state).toJson(QJsonDocument::Compact) + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fflush(stdout);
}

bool setCheckpoint(const QString& value)
{
    const QStringList parts = value.split(',');
    bool msValid = false;
    bool bytesValid = false;
    const transfer::CheckpointInterval interval { parts.value(0).toLongLong(&msValid), parts.value(1).toLongLong(&bytesValid) };
    if (parts.size() != 2 || !msValid || !bytesValid || interval.milliseconds < 0 || interval.bytes < 0)
        return false;
    transfer::setCheckpointInterval(interval);
    return true;
}

bool setHold(const QString& value)
{
    bool valid = false;
    const qint64 holdBytes = value.toLongLong(&valid);
    if (!valid || holdBytes <= 0)
        return false;
    transfer::setFrameSentHookForTesting([holdBytes](qint64 reached, const transfer::CancelFlag& cancel) {
        while (reached >= holdBytes && !transfer::cancelled(cancel))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 5)
        return 2;
    transfer::ControllerTimings timings;
    timings.heartbeatIntervalMs = args.at(4).toInt();
    auto listener = transfer::PeerListener::LocalHost;
    bool cleanupHeld = false;
    for (const QString& option : args.mid(5)) {
        bool valid = true;
        if (option == "unreachable")
            listener = transfer::PeerListener::None;
        else if (option == "cleanup-held")
            cleanupHeld = true;
        else if (option.startsWith("attempt-window="))
            timings.receive.attemptWindowMs = option.mid(15).toInt(&valid);
        else if (option.startsWith("checkpoint="))
            valid = setCheckpoint(option.mid(11));
        else if (option.startsWith("hold-after="))
            valid = setHold(option.mid(11));
        else if (option.startsWith("free-space=")) {
            timings.freeBytes = [path = option.mid(11)](const QString&) {
                QFile file(path);
                return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toLongLong() : 0;
            };
        } else if (option.startsWith("resume=")) {
            const QStringList waits = option.mid(7).split(',');
            bool maxValid = false;
            timings.resumeFirstMs = waits.value(0).toInt(&valid);
            timings.resumeMaxMs = waits.value(1).toInt(&maxValid);
            valid = valid && maxValid && waits.size() == 2;
        }
        else
            valid = false;
        if (!valid)
            return 2;
    }
    // Every task cleanup of the process runs on one shared thread in order: a first job that waits holds the rest.
    const auto cleanupGate = std::make_shared<QSemaphore>();
    transfer::TaskCleanup cleanupHolder(nullptr, [cleanupGate](const transfer::CleanupRequest&) {
        cleanupGate->acquire();
        cleanupGate->release();
    });
    if (cleanupHeld) {
        transfer::CleanupRequest holding;
        holding.userId = 1;
        holding.task.id = QString(32, QLatin1Char('0'));
        if (!cleanupHolder.enqueue(holding))
            return 2;
    }
    const QString sessionPath = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    QDir().mkpath(sessionPath);
    account::Session session(nullptr, sessionPath + "/session.dpapi", QUrl(args.at(1)), 10000);
    transfer::Controller controller(session, nullptr, listener, timings);
    // Opened before the controller goes: its cleanup waits for its own jobs, queued behind the held one.
    const auto openCleanup = qScopeGuard([cleanupGate] { cleanupGate->release(); });
    transfer::AutoSender sender(controller);
    QObject::connect(&sender, &transfer::AutoSender::changed, &app, [&] { publish(controller, sender); });
    transfer::Contacts& contacts = *controller.contacts();
    QObject::connect(&contacts, &transfer::Contacts::changed, &app, [&] { publish(controller, sender); });
    QString approvalRemark;
    QObject::connect(&contacts, &transfer::Contacts::approvalRequired, &app, [&](const QJsonObject& request) {
        if (!approvalRemark.isEmpty())
            contacts.respond(request.value("id").toString(), true, approvalRemark);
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
            const QString op = command.value("op").toString();
            const QString id = command.value("id").toString();
            if (op == "send") {
                QList<QString> paths;
                for (const QJsonValue& path : command.value("paths").toArray())
                    paths.append(path.toString());
                sender.send(paths, command.value("to").toString());
            } else if (op == "accept") {
                controller.accept(id);
            } else if (op == "decline") {
                controller.decline(id);
            } else if (op == "cancel") {
                controller.cancel(id);
            } else if (op == "retry") {
                controller.retry(id);
            } else if (op == "remove") {
                controller.removeRecord(id);
            } else if (op == "transport-mode") {
                controller.setTransportMode(command.value("mode").toString());
            } else if (op == "pair") {
                approvalRemark = command.value("remark").toString();
                contacts.profiles()->setSelfLabel(command.value("name").toString());
                contacts.generate();
            } else if (op == "release-cleanup") {
                cleanupGate->release();
            } else if (op == "quit") {
                controller.signOff();
                app.quit();
            }
            publish(controller, sender);
        }
    });

    session.signIn(args.at(2), args.at(3));
    return app.exec();
}
