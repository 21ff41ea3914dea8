// A transferred image's thumbnail after its program starts again: two computers as engines in processes of their
// own on the real local service move a PNG into a receive folder reached through a linked home, one of them stops,
// and this process starts again as that computer (its settings, data folders and records, a fresh sign-in and no
// picture cached) with its finished files on screen.
#include "engine_process.h"
#include "service_thread.h"
#include "support/png_writer.h"
#include "support/temp_env.h"
#include "support/test_main.h"
#include "transfer/engine/controller.h"
#include "transfer/panel/conversation.h"
#include "transfer/panel/conversation_list.h"
#include "transfer/panel/history_item.h"

#include "account/session.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QStyle>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <memory>
#include <vector>

using namespace zoravi;
using namespace zoravi::test;

// Named, so that the folder's combined build keeps these apart from other tests' helpers.
namespace restart_thumbnail {

constexpr int heartbeatMs = 100;
constexpr int waitMs = zoravi::test::HangGuardMs;

}  // namespace restart_thumbnail

class TestRestartThumbnail : public QObject {
    Q_OBJECT

private slots:
    void finishedImageShowsItsThumbnailAfterARestart_data()
    {
        QTest::addColumn<bool>("receiving");
        QTest::newRow("received") << true;
        QTest::newRow("sent") << false;
    }

    void finishedImageShowsItsThumbnailAfterARestart()
    {
        QFETCH(bool, receiving);
        QTemporaryDir root;
        ServiceThread service;
        QVERIFY2(service.ok(), qPrintable(service.error()));
        const QUrl url(QStringLiteral("http://127.0.0.1:%1").arg(service.call([](auto& s) { return s.port(); })));
        QDir().mkpath(root.filePath("real-home"));
        QVERIFY(QFile::link(root.filePath("real-home"), root.filePath("home")));
        EngineProcess sender(enginePeerProgram(), root.filePath("a"), url, restart_thumbnail::heartbeatMs);
        EngineProcess receiver(enginePeerProgram(), root.filePath("home"), url, restart_thumbnail::heartbeatMs);
        QVERIFY(sender.start());
        QVERIFY(receiver.start());
        QVERIFY(QTest::qWaitFor([&] { return sender.lists(receiver.device()) && receiver.lists(sender.device()); },
                                restart_thumbnail::waitMs));

        const QString source = root.filePath("outbox/花布.png");
        QDir().mkpath(root.filePath("outbox"));
        PngFixture png;
        png.width = 300;
        png.height = 200;
        QCOMPARE(writePng(source, png), QString());
        sender.command({ { "op", "send" }, { "paths", QJsonArray { source } }, { "to", receiver.device() } });
        QString id;
        QVERIFY(QTest::qWaitFor(
            [&] {
                id = sender.taskSending(source);
                if (!id.isEmpty() && receiver.taskState(id) == "offered")
                    receiver.act("accept", id);
                return !id.isEmpty() && receiver.taskState(id) == "completed" && sender.taskState(id) == "completed";
            },
            restart_thumbnail::waitMs));
        EngineProcess& restarted = receiving ? receiver : sender;
        const QString folder = restarted.folder();
        const QString peer = (receiving ? sender : receiver).device();
        const QString expectedPath = receiving ? root.filePath("real-home/inbox/花布.png") : source;
        QCOMPARE(restarted.task(id).value("local_path").toString(), expectedPath);
        restarted.stop();

        // This process is that computer now.
        const QProcessEnvironment environment = isolatedEnvironment(folder);
        std::vector<std::unique_ptr<ScopedEnv>> variables;
        for (const char* name : { "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR" })
            variables.push_back(std::make_unique<ScopedEnv>(name, environment.value(name).toUtf8()));
        variables.push_back(std::make_unique<ScopedEnv>("ZORAVI_TRANSFER_SETTINGS", (folder + "/transfer.ini").toUtf8()));
        account::Session session(nullptr, folder + "/session-again", url, 10000);
        transfer::ControllerTimings timings;
        timings.heartbeatIntervalMs = restart_thumbnail::heartbeatMs;
        transfer::Controller controller(session, nullptr, transfer::PeerListener::LocalHost, timings);
        transfer::Conversation view(controller);
        view.resize(720, 420);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view, zoravi::test::HangGuardMs));
        view.setPeer(peer);
        view.setMode(receiving ? transfer::Received : transfer::Sent);
        session.signIn("ann", ServiceThread::password);

        transfer::ConversationList* list = view.list();
        QVERIFY(QTest::qWaitFor([&] { return list->topLevelItemCount() == 1; }, restart_thumbnail::waitMs));
        QTreeWidgetItem* row = list->topLevelItem(0);
        QCOMPARE(row->data(0, transfer::TaskIdRole).toString(), id);
        const QImage fileIcon = QApplication::style()->standardIcon(QStyle::SP_FileIcon).pixmap(40, 40).toImage();
        // The picture is 300 x 200: fitted into the row's 40 x 40, it is 40 x 26 and not the square file icon. A
        // row without its path never gets one.
        const auto pictured = [&] {
            const QImage shown = row->icon(0).pixmap(40, 40).toImage();
            return !shown.isNull() && shown != fileIcon && shown.height() < 40;
        };
        const auto path = [&] { return row->data(0, transfer::TaskRowRole).toJsonObject().value("local_path").toString(); };
        (void)QTest::qWaitFor([&] { return pictured() || path().isEmpty(); }, restart_thumbnail::waitMs);
        QCOMPARE(path(), expectedPath);
        QVERIFY(pictured());
    }
};

ZORAVI_TEST_MAIN(TestRestartThumbnail)
#include "tst_restart_thumbnail.moc"
