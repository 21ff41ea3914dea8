// The automatic sender in front of a signed-in engine: which of the dropped paths reach the engine, and the status
// message each recipient shows.
#include "controller_rig.h"
#include "transfer/engine/auto_sender.h"
#include "transfer/engine/controller.h"

#include "account/session.h"
#include "support/test_main.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTest>

using namespace zoravi;
using namespace zoravi::test;
using transfer::AutoSender;

namespace {

const QString chooseOnline = QStringLiteral("请先选择一台在线电脑，再拖入或上传文件。");
const QString unreadable = QStringLiteral("部分文件不可读取，未发送这些文件。");
const QString readingFolder = QStringLiteral("正在读取文件夹目录，准备直接发送");
const QString noFolders = QStringLiteral("对方版本暂不支持文件夹直传，请双方更新到新版后再发送。");

// A failed QVERIFY here leaves this helper only, and the calling test runs on, marked as failed.
// The content is the file's own name 100 times, so "a.png" becomes 500 bytes that differ from
// those of "A.png".
void write(const QString& path)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QFileInfo(path).fileName().toUtf8().repeated(100));
}

// The names of what the engine shows as being sent or prepared.
QStringList sentNames(transfer::Controller& controller)
{
    QStringList names;
    for (const QJsonValue& view : controller.tasks())
        names.append(view.toObject().value("name").toString());
    // Sorted so that the engine's order does not matter; capitals come before small letters, which
    // is why the expected lists have "A.png" ahead of "a.png".
    names.sort();
    return names;
}

}  // namespace

class TestAutoSender : public QObject {
    Q_OBJECT

private slots:
    void pathsAreFilteredBeforeSending_data()
    {
        QTest::addColumn<QStringList>("dropped");
        QTest::addColumn<QStringList>("sent");
        QTest::addColumn<QString>("message");
        // Two spellings of one path: "sub/../a.png" has to be resolved before the comparison to be
        // seen as "a.png" again.
        QTest::newRow("the same file twice") << QStringList { "a.png", "sub/../a.png" } << QStringList { "a.png" } << "";
        // Linux names are case-sensitive: these are two files.
        QTest::newRow("names differing in case") << QStringList { "a.png", "A.png" } << QStringList { "A.png", "a.png" }
                                                 << "";
        // A folder being read shows that until its preparation ends.
        QTest::newRow("a folder and a file in it") << QStringList { "A/inner.png", "A" } << QStringList { "A" }
                                                   << readingFolder;
        // "AB/x.png" starts with the text "A" but does not lie in folder A, so a plain prefix
        // comparison of the paths would wrongly drop it.
        QTest::newRow("a folder and a file in its sibling")
            << QStringList { "A", "AB/x.png" } << QStringList { "A", "x.png" } << readingFolder;
        QTest::newRow("a missing path among files") << QStringList { "missing.png", "a.png" } << QStringList { "a.png" }
                                                    << unreadable;
        // A link is refused by name, and the last refusal is what the message says.
        const QString link = QStringLiteral("“link.png”是链接，未发送；请改为发送它指向的文件或文件夹。");
        QTest::newRow("a link") << QStringList { "link.png" } << QStringList {} << link;
        QTest::newRow("only paths that are not sent") << QStringList { "missing.png", "link.png" } << QStringList {}
                                                      << link;
        // The same two refusals as in the row above, in the other order: the text changes with it,
        // so neither kind of refusal outranks the other.
        QTest::newRow("a link, then a missing path") << QStringList { "link.png", "missing.png" } << QStringList {}
                                                     << unreadable;
    }

    void pathsAreFilteredBeforeSending()
    {
        QFETCH(QStringList, dropped);
        QFETCH(QStringList, sent);
        QFETCH(QString, message);
        ControllerRig rig;
        // The service's answer to the offer is held back, so the tasks are looked at before it has
        // replied.
        rig.rpc().on("offer", ScriptedTransferRpc::held(ScriptedTransferRpc::ok({})));
        QVERIFY(rig.start());
        // "sub/keep" is never dropped; it is there so that the folder in "sub/../a.png" exists.
        for (const char* name : { "a.png", "A.png", "A/inner.png", "AB/x.png", "sub/keep" })
            write(rig.path(QString::fromUtf8(name)));
        QVERIFY(QFile::link(rig.path("a.png"), rig.path("link.png")));

        AutoSender sender(rig.controller());
        QSignalSpy changed(&sender, &AutoSender::changed);
        QStringList paths;
        for (const QString& name : dropped)
            paths.append(rig.path(name));
        sender.send(paths, ControllerRig::peerId);
        // Nothing runs the event loop after send(), so the signal, the task entries and the text
        // all have to be in place by the time it returns.
        QVERIFY(!changed.isEmpty());
        QCOMPARE(sentNames(rig.controller()), sent);
        QCOMPARE(sender.statusText(ControllerRig::peerId), message);
    }

    void recipientMustBeOnlineAndAbleToTakeFolders()
    {
        ControllerRig rig;
        rig.rpc().on("offer", ScriptedTransferRpc::held(ScriptedTransferRpc::ok({})));
        // Only the third flag is off: the peer still announces the other folder tag, and that
        // alone is not enough for a folder to be sent to it.
        rig.setDevices({ ControllerRig::peerDevice(true, true, false) });
        QVERIFY(rig.start());
        write(rig.path("a.png"));
        QDir().mkpath(rig.path("folder"));
        AutoSender sender(rig.controller());

        const QString offline = ControllerRig::id(9);
        sender.send({ rig.path("a.png") }, offline);
        QCOMPARE(sender.statusText(offline), chooseOnline);
        // "B" does not have the form of an id at all, and gets the same answer as a well-formed id
        // that is not online.
        sender.send({ rig.path("a.png") }, "B");
        QCOMPARE(sender.statusText("B"), chooseOnline);
        QVERIFY(rig.controller().tasks().isEmpty());

        // The refused folder does not hold back the file dropped with it.
        sender.send({ rig.path("folder"), rig.path("a.png") }, ControllerRig::peerId);
        QCOMPARE(sender.statusText(ControllerRig::peerId), noFolders);
        QCOMPARE(sentNames(rig.controller()), QStringList { "a.png" });
        QCOMPARE(sender.statusText(offline), chooseOnline);  // messages are kept per recipient
    }

    void folderPreparationIsShownAndCancelled()
    {
        ControllerRig rig;
        rig.rpc().on("offer", ScriptedTransferRpc::held(ScriptedTransferRpc::ok({})));
        QVERIFY(rig.start());
        for (int i = 0; i < 20; ++i)
            write(rig.path(QStringLiteral("folder/part%1.png").arg(i)));
        AutoSender sender(rig.controller());

        // The preparation entry exists before any byte is read.
        sender.send({ rig.path("folder") }, ControllerRig::peerId);
        QVERIFY(sender.isPreparing(ControllerRig::peerId));
        QCOMPARE(sender.statusText(ControllerRig::peerId), readingFolder);
        QVERIFY(!sender.isPreparing(ControllerRig::id(5)));

        // Made after send(), so that it records only what cancel() and later steps emit.
        QSignalSpy changed(&sender, &AutoSender::changed);
        sender.cancel(ControllerRig::peerId);
        QVERIFY(!changed.isEmpty());
        QCOMPARE(sender.statusText(ControllerRig::peerId), QStringLiteral("已取消文件夹准备"));
        // cancel() changes the text at once, but the preparation itself may end later, so this has
        // to wait.
        QTRY_VERIFY(!sender.isPreparing(ControllerRig::peerId));
        QCOMPARE(rig.controller().notice(), QStringLiteral("已取消文件准备"));
        QVERIFY(rig.controller().tasks().isEmpty());
        QVERIFY(rig.rpc().calls("offer").isEmpty());
    }

    void messagesEndWithTheSignedInUser()
    {
        ControllerRig rig;
        QVERIFY(rig.start());
        AutoSender sender(rig.controller());
        sender.send({ rig.path("missing.png") }, ControllerRig::peerId);
        QCOMPARE(sender.statusText(ControllerRig::peerId), unreadable);

        QSignalSpy changed(&sender, &AutoSender::changed);
        rig.session().signOut();
        QTRY_VERIFY(!changed.isEmpty());
        QVERIFY(sender.statusText(ControllerRig::peerId).isEmpty());
        // The same call as above gets another answer: without a user no device is online, and the
        // recipient is judged before the paths are.
        sender.send({ rig.path("missing.png") }, ControllerRig::peerId);
        QCOMPARE(sender.statusText(ControllerRig::peerId), chooseOnline);
    }
};

ZORAVI_TEST_GUILESS_MAIN(TestAutoSender)
#include "tst_auto_sender.moc"
