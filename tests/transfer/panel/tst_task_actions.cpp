// The action strip of a conversation row against a real engine on a scripted service: which buttons a task row
// shows, the folder "open folder" hands to the desktop for real paths on disk, and the deferred removal that a
// sign-out in between drops.
#include "controller_rig.h"
#include "transfer/engine/controller.h"
#include "transfer/panel/task_actions.h"

#include "account/session.h"
#include "support/modal_user.h"
#include "support/test_main.h"
#include "support/url_catcher.h"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QTest>
#include <QUrl>

#include <memory>

using namespace zoravi;
using namespace zoravi::test;
using transfer::TaskActions;

namespace {

// The object names the helpers look up. Results are listed in this order, so an expected list has
// to follow it too.
const QStringList buttonNames { "transferAccept",  "transferDecline",        "transferCancel",
                                "transferRetry",   "transferOpenFileFolder", "transferRemoveRecord" };

// A missing button counts as hidden, so a renamed one shows up as an absent name. The first eight
// characters, "transfer", are cut: "transferRetry" is reported as "Retry".
QStringList visibleButtons(const TaskActions& actions)
{
    QStringList names;
    for (const QString& name : buttonNames) {
        const auto* button = actions.findChild<QPushButton*>(name);
        // isHidden reads the button's own flag. isVisible would be false here for every button,
        // because the strip itself is not shown in most of these tests.
        if (button && !button->isHidden())
            names.append(name.mid(8));
    }
    return names;
}

// Null when no child has that name; the callers use the result unchecked.
QPushButton* button(const TaskActions& actions, const QString& name)
{
    return actions.findChild<QPushButton*>(name);
}

// The extra keys go in last, so one that repeats a basic key replaces its value.
QJsonObject row(const QString& id, const QString& state, bool outgoing, const QJsonObject& extra = {})
{
    QJsonObject task { { "id", id }, { "state", state }, { "outgoing", outgoing }, { "name", "swatch.tif" } };
    for (auto it = extra.begin(); it != extra.end(); ++it)
        task.insert(it.key(), it.value());
    return task;
}

}  // namespace

// Qt Test calls init and cleanup around every test function and every data row, so tasks, receipts
// and files of one case do not reach the next. A strip made as a local is destroyed before cleanup
// drops the rig whose controller it uses.
class TestTaskActions : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        m_rig = std::make_unique<ControllerRig>();
    }

    void cleanup()
    {
        m_rig.reset();
    }

    // Expected names are written without their prefix and in the order of buttonNames, since the
    // lists are compared whole.
    void buttonsFollowTheRow_data()
    {
        QTest::addColumn<QJsonObject>("task");
        QTest::addColumn<QStringList>("visible");
        // This id gets no saved result, so a completed row with it has no folder to open.
        const QString id = ControllerRig::id(1);
        const QString known = ControllerRig::id(2);  // has a saved result on this computer
        const QJsonObject failed { { "error", "传输中断，可重试" } };
        const QJsonObject removable { { "record_removable", true } };
        QTest::newRow("incoming offer") << row(id, "offered", false) << QStringList { "Accept", "Decline" };
        QTest::newRow("own offer") << row(id, "offered", true) << QStringList { "Cancel" };
        QTest::newRow("waiting") << row(id, "waiting", true) << QStringList { "Cancel", "Retry" };
        QTest::newRow("queued") << row(id, "queued", true) << QStringList { "Cancel" };
        QTest::newRow("accepted with an error") << row(id, "accepted", false, failed) << QStringList { "Cancel", "Retry" };
        QTest::newRow("incoming offer with an error")
            << row(id, "offered", false, failed) << QStringList { "Accept", "Decline", "Retry" };
        QTest::newRow("removable while running")
            << row(id, "accepted", false, removable) << QStringList { "Cancel", "RemoveRecord" };
        // These rows carry both an error and the removable flag. The error brings Retry to an
        // unfinished row, as above, but must not do so once the state is final.
        for (const char* state : { "completed", "declined", "cancelled", "expired" }) {
            QJsonObject task = row(id, state, false, failed);
            task.insert("record_removable", true);
            QTest::addRow("final %s with an error", state) << task << QStringList { "RemoveRecord" };
        }
        QTest::newRow("completed without a local path") << row(id, "completed", false) << QStringList();
        QTest::newRow("completed with a local path") << row(known, "completed", false) << QStringList { "OpenFileFolder" };
        QTest::newRow("received, not yet completed") << row(known, "accepted", false) << QStringList { "Cancel" };
        // From here the rows fail on their id, not their state: a waiting row of one's own shows
        // Cancel and Retry above, yet nothing with a shortened id.
        QTest::newRow("local preparation entry")
            << row("prepare-1", "preparing", true, removable) << QStringList();
        QTest::newRow("upper-case id") << row(id.toUpper(), "offered", false, removable) << QStringList();
        QTest::newRow("short id") << row(id.left(31), "waiting", true) << QStringList();
        QTest::newRow("no row") << QJsonObject() << QStringList();
    }

    void buttonsFollowTheRow()
    {
        QFETCH(QJsonObject, task);
        QFETCH(QStringList, visible);
        // Only the second id gets a receipt. No file is written at that path, so the button
        // follows from the saved result alone.
        QVERIFY(startWithResults({ { ControllerRig::id(2), m_rig->path("received/swatch.tif") } }));
        TaskActions actions(m_rig->controller());
        QCOMPARE(visibleButtons(actions), QStringList());
        actions.setTask(task);
        QCOMPARE(visibleButtons(actions), visible);
        // For the empty row the id is undefined and turns into an invalid QVariant, so the
        // property must be unset, not an empty string.
        QCOMPARE(actions.property("taskId"), task.value("id").toVariant());
        QCOMPARE(button(actions, "transferRemoveRecord")->toolTip(),
                 QStringLiteral("停止本机任务并移除记录，不删除原文件或已接收的文件"));
        // A new row replaces everything the last one showed.
        actions.setTask(row(ControllerRig::id(3), "offered", false));
        QCOMPARE(visibleButtons(actions), (QStringList { "Accept", "Decline" }));
    }

    // The desktop gets a folder, never the file a task names: a launcher or script received as a "folder" opens
    // the folder that holds it.
    void openFolderOpensOnlyRealFolders()
    {
        QDir root(m_rig->path("disk"));
        QVERIFY(root.mkpath("album/inner") && root.mkpath("inbox"));
        for (const char* name : { "inbox/swatch.tif", "inbox/run.desktop", "inbox/tool.sh" }) {
            QFile file(root.filePath(name));
            // The file closes at the end of each turn, which writes its byte to disk.
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write("x") == 1);
        }
        // QFile::link takes the target first and the name of the link second.
        QVERIFY(QFile::link(root.filePath("album"), root.filePath("inbox/album-link")));
        // path is the saved result and folder the flag in the task row. The caption follows the
        // flag alone. The opened folder also depends on the disk: path itself if the flag is set
        // and a directory is there, else its parent. So album/inner with the flag off opens album,
        // and inbox/gone with it on opens inbox.
        struct Case {
            const char* what;
            QString path;
            bool folder;
            QString opened;
            QString caption;
        };
        const QString inbox = root.filePath("inbox");
        const QList<Case> cases {
            { "file", root.filePath("inbox/swatch.tif"), false, inbox, "打开所在文件夹" },
            { "folder", root.filePath("album"), true, root.filePath("album"), "打开文件夹" },
            { "linked folder", root.filePath("inbox/album-link"), true, root.filePath("inbox/album-link"), "打开文件夹" },
            { "launcher named as a folder", root.filePath("inbox/run.desktop"), true, inbox, "打开文件夹" },
            { "script named as a folder", root.filePath("inbox/tool.sh"), true, inbox, "打开文件夹" },
            { "missing folder", root.filePath("inbox/gone"), true, inbox, "打开文件夹" },
            { "folder named as a file", root.filePath("album/inner"), false, root.filePath("album"), "打开所在文件夹" },
        };
        QHash<QString, QString> results;
        // Case i is stored under id i + 1; the loop below builds its rows with the same shift.
        for (int i = 0; i < cases.size(); ++i)
            results.insert(ControllerRig::id(i + 1), cases.at(i).path);
        QVERIFY(startWithResults(results));

        UrlCatcher desktop;
        TaskActions actions(m_rig->controller());
        for (int i = 0; i < cases.size(); ++i) {
            const Case& c = cases.at(i);
            actions.setTask(row(ControllerRig::id(i + 1), "completed", false, { { "folder", c.folder } }));
            QPushButton* open = button(actions, "transferOpenFileFolder");
            QVERIFY2(!open->isHidden(), c.what);
            QCOMPARE(open->text(), c.caption);
            // Emptied before the click, so that the count of one covers this case only.
            desktop.urls.clear();
            QTest::mouseClick(open, Qt::LeftButton);
            QCOMPARE(desktop.urls.size(), 1);
            QVERIFY2(desktop.urls.first() == QUrl::fromLocalFile(c.opened),
                     qPrintable(QString("%1: %2").arg(c.what, desktop.urls.first().toString())));
        }
    }

    // Without a file manager to take the folder (the offscreen platform has none), the click says so instead of
    // doing nothing; the row's widget is not needed once the box is up.
    void aFolderNoFileManagerOpensIsReported()
    {
        QDir root(m_rig->path("disk"));
        QVERIFY(root.mkpath("inbox"));
        QFile file(root.filePath("inbox/swatch.tif"));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("x") == 1);
        // Closed by hand because the object stays in scope; the byte must be on disk before the
        // click.
        file.close();
        QVERIFY(startWithResults({ { ControllerRig::id(1), file.fileName() } }));

        QWidget window;
        // Made on the heap so that it can be deleted before the window. Deleting a child takes it
        // off its parent, so the window does not delete it again.
        auto* actions = new TaskActions(m_rig->controller(), &window);
        actions->setTask(row(ControllerRig::id(1), "completed", false, {}));
        window.show();
        ModalUser user;
        QTest::mouseClick(button(*actions, "transferOpenFileFolder"), Qt::LeftButton);
        // Gone before the box is checked: the report must not depend on the widget that was
        // clicked.
        delete actions;
        // The box is recorded as title and text joined by a bar. It names the containing folder,
        // not the file.
        QTRY_COMPARE(user.boxes, QStringList { QStringLiteral("打开失败|无法打开文件夹“%1”：系统没有文件管理器响应。")
                                                   .arg(QDir::toNativeSeparators(root.filePath("inbox"))) });
    }

    void removalRunsAfterTheClickForTheSameUserOnly()
    {
        const QString kept = ControllerRig::id(1);
        const QString removed = ControllerRig::id(2);
        m_rig->setTasks({ ControllerRig::task(kept, ControllerRig::peerId, ControllerRig::ownId, "declined"),
                          ControllerRig::task(removed, ControllerRig::peerId, ControllerRig::ownId, "declined") });
        QVERIFY(m_rig->start());
        // Checked first, since the remove button shows only on a removable row.
        QCOMPARE(m_rig->view(removed).value("record_removable").toBool(), true);

        TaskActions actions(m_rig->controller());
        actions.setTask(m_rig->view(removed));
        QTest::mouseClick(button(actions, "transferRemoveRecord"), Qt::LeftButton);
        // Not inside the click: the engine's reaction would delete this very widget.
        QVERIFY(!m_rig->view(removed).isEmpty());
        // Waiting turns the event loop, which lets the posted removal run.
        QTRY_VERIFY(m_rig->view(removed).isEmpty());

        // Signed out before the posted removal runs: nothing is removed for anybody.
        actions.setTask(m_rig->view(kept));
        QTest::mouseClick(button(actions, "transferRemoveRecord"), Qt::LeftButton);
        m_rig->session().signOut();
        // Compared without waiting: the user must be gone as soon as signOut returns, ahead of the
        // removal still in the queue.
        QCOMPARE(m_rig->controller().userId(), 0);
        // Gives the queued removal its turn while nobody is signed in. Without this wait it could
        // run after the new sign-in, and the test would cover another case.
        QTest::qWait(50);
        m_rig->session().signIn("designer", "secret");
        QTRY_VERIFY(m_rig->controller().userId() > 0);
        // The sign-in's own heartbeat lists both tasks again; only the one removed before stays hidden.
        QTRY_VERIFY(!m_rig->view(kept).isEmpty());
        QVERIFY(m_rig->view(removed).isEmpty());
        // Saved removals are keyed by this computer's id, a colon and the task id. Looking there
        // shows that the dropped removal left no trace on disk either.
        const QJsonObject removedRecords = m_rig->savedState().value("removed_records").toObject();
        QVERIFY(removedRecords.contains(ControllerRig::ownId + ":" + removed));
        QVERIFY(!removedRecords.contains(ControllerRig::ownId + ":" + kept));
    }

private:
    // Starts the engine with saved results (receipts) for the given task ids.
    bool startWithResults(const QHash<QString, QString>& results)
    {
        // Keyed by task id, each entry holding the receive directory and the path of the result.
        // They are handed to start as saved state, so they have to be complete before it is
        // called.
        QJsonObject receipts;
        for (auto it = results.begin(); it != results.end(); ++it)
            receipts.insert(it.key(), QJsonObject { { "directory", m_rig->path("received") }, { "result", it.value() } });
        return m_rig->start({ { "receipts", receipts }, { "transport_mode", "direct" } });
    }

    std::unique_ptr<ControllerRig> m_rig;
};

// The moc include below is needed because the Q_OBJECT class is defined in this source file and
// not in a header.
ZORAVI_TEST_MAIN(TestTaskActions)
#include "tst_task_actions.moc"
