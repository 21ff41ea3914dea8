// The cloud task panel against the real local service, in-process on a random loopback port, through a real
// signed-in session and controller polling every 100 ms: a job followed from its first local record to done in
// one row that stays current, its results saved through the folder chooser and the folder opened.
#include "cloud_fixtures.h"
#include "cloud/controller.h"
#include "cloud/task_panel.h"

#include "account/session.h"
#include "service/app/http_service.h"
#include "support/continuous_tone.h"
#include "support/modal_user.h"
#include "support/temp_env.h"
#include "support/test_main.h"
#include "support/theme_settings.h"
#include "support/url_catcher.h"

#include <QDir>
#include <QFileDialog>
#include <QHash>
#include <QImage>
#include <QJsonArray>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>
#include <QTreeWidget>

#include <memory>

using namespace zoravi;
using namespace zoravi::cloud;

namespace {

using zoravi::test::ServiceWaitMs;
using zoravi::test::UserPassword;
using zoravi::test::writeTonePng;

}  // namespace

class TestTaskPanelWithService : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        m_root = std::make_unique<QTemporaryDir>();
        QVERIFY(m_root->isValid());
        m_xdg = std::make_unique<test::ScopedEnv>("XDG_DATA_HOME", m_root->filePath("xdg").toUtf8());
        m_theme = std::make_unique<test::ThemeSettingsScope>();
        service::ServiceConfig config;
        config.dataDir = m_root->filePath("service");
        config.port = 0;
        config.passwordCost.log2N = 10;
        m_service = std::make_unique<service::HttpService>(config);
        QVERIFY2(m_service->open(), qPrintable(m_service->error()));
        QString error;
        QVERIFY2(m_service->accounts().addUser({ "designer", UserPassword, "", "", "设计师", 1 }, &error), qPrintable(error));
        QVERIFY2(m_service->listen(), qPrintable(m_service->error()));
        m_session = std::make_unique<account::Session>(
            nullptr, m_root->filePath("session.dpapi"),
            QUrl(QStringLiteral("http://127.0.0.1:%1").arg(m_service->port())), 10000);
        m_session->signIn("designer", UserPassword);
        QTRY_VERIFY_WITH_TIMEOUT(m_session->isSignedIn() && !m_session->isBusy(), zoravi::test::HangGuardMs);
        m_controller = std::make_unique<Controller>(*m_session, nullptr, 100);
    }

    void cleanup()
    {
        m_controller.reset();
        QThreadPool::globalInstance()->waitForDone();
        m_session.reset();
        m_service.reset();
        m_theme.reset();
        m_xdg.reset();
        m_root.reset();
    }

    // A separation job from its first local record to done. The local record gives way to the service's job once
    // registered (another id, so another row); each id keeps one row object, always the only and current row.
    void separationJobToDone()
    {
        TaskPanel tasks(*m_controller);
        tasks.setSeparationMode(true);
        tasks.setExpanded(true);
        auto* tree = tasks.findChild<QTreeWidget*>("cloudPrintJobs");
        QStringList states;
        QHash<QString, QTreeWidgetItem*> rowsById;
        QString problem;
        connect(m_controller.get(), &Controller::changed, &tasks, [&] {
            if (tree->topLevelItemCount() == 0)
                return;
            QTreeWidgetItem* row = tree->topLevelItem(0);
            const QString id = row->data(0, Qt::UserRole).toString();
            if (tree->topLevelItemCount() != 1)
                problem = QStringLiteral("more than one row");
            else if (rowsById.contains(id) && rowsById.value(id) != row)
                problem = QStringLiteral("row of %1 made again").arg(id);
            else if (tree->currentItem() != row)
                problem = QStringLiteral("row not current");
            rowsById.insert(id, row);
            if (states.isEmpty() || states.last() != row->text(2))
                states.append(row->text(2));
        });
        const QString image = writeTonePng(m_root->filePath("花型.png"), 48, 48, 4);
        QVERIFY(m_controller->submitBatch({ image }, "separation", { { "mode", "auto" }, { "n", 4 } }));
        QTRY_VERIFY_WITH_TIMEOUT(tree->topLevelItemCount() == 1
                                     && tree->topLevelItem(0)->text(2) == QStringLiteral("已完成"),
                                 ServiceWaitMs);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        QVERIFY(rowsById.size() <= 2);
        QCOMPARE(states.first(), QStringLiteral("待提交"));
        QCOMPARE(states.last(), QStringLiteral("已完成"));
        QVERIFY2(states.size() >= 3, qPrintable(states.join(",")));
        QCOMPARE(tree->topLevelItem(0)->text(0), QStringLiteral("花型.png"));
        QCOMPARE(tree->topLevelItem(0)->text(3), QStringLiteral("100%"));
        saveAndView(tasks, false);
    }

private:
    // Saves the current job's results through the folder chooser, opens the folder and, for an adjustment,
    // previews the saved image.
    void saveAndView(TaskPanel& tasks, bool adjustment)
    {
        auto button = [&tasks](const char* text) {
            for (QPushButton* candidate : tasks.findChildren<QPushButton*>())
                if (candidate->text() == QString::fromUtf8(text))
                    return candidate;
            return static_cast<QPushButton*>(nullptr);
        };
        const QString jobId = tasks.currentJobId();
        QVERIFY(!jobId.isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(button("保存全部结果")->isEnabled(), ServiceWaitMs);
        QVERIFY(!button("打开结果目录")->isEnabled());

        QTemporaryDir target;
        test::ModalUser user;
        user.then([&](QWidget* modal) {
            test::ModalUser::typeAndAccept(qobject_cast<QFileDialog*>(modal), target.path());
        });
        QSignalSpy saved(m_controller.get(), &Controller::saved);
        button("保存全部结果")->click();
        QTRY_COMPARE_WITH_TIMEOUT(saved.count(), 1, ServiceWaitMs);
        const QString folder = saved.first().first().toString();
        QCOMPARE(QFileInfo(folder).absolutePath(), QDir(target.path()).absolutePath());
        QVERIFY(button("打开结果目录")->isEnabled());
        QCOMPARE(button("查看已保存图片")->isEnabled(), adjustment);

        // The saved text belongs to the job's own list: neither the other category's list nor the correction-data
        // dialog shows it.
        const QString savedText = QStringLiteral("结果已保存，大小和 SHA256 校验通过");
        const StatusArea own = adjustment ? StatusArea::Colors : StatusArea::Separation;
        const StatusArea other = adjustment ? StatusArea::Separation : StatusArea::Colors;
        QCOMPARE(m_controller->statusText(own), savedText);
        QCOMPARE(m_controller->statusText(other), QString());
        QCOMPARE(m_controller->statusText(StatusArea::Profiles), QString());
        QCOMPARE(tasks.findChild<QLabel*>("cloudTaskMessage")->text(), savedText);
        TaskPanel otherList(*m_controller);
        otherList.setSeparationMode(adjustment);
        QCOMPARE(otherList.findChild<QLabel*>("cloudTaskMessage")->text(), QString());

        {
            test::UrlCatcher catcher;
            button("打开结果目录")->click();
            QCOMPARE(catcher.urls, (QList<QUrl> { QUrl::fromLocalFile(folder) }));
        }
        // Without a file manager to take it (the offscreen platform has none), the click says so.
        button("打开结果目录")->click();
        QTRY_COMPARE(user.boxes, QStringList { QStringLiteral("打开失败|无法打开文件夹“%1”：系统没有文件管理器响应。")
                                                   .arg(QDir::toNativeSeparators(folder)) });

        QSignalSpy preview(&tasks, &TaskPanel::previewRequested);
        button("查看已保存图片")->click();
        if (adjustment) {
            QCOMPARE(preview.count(), 1);
            const QString image = preview.first().first().toString();
            QCOMPARE(QFileInfo(image).absolutePath(), QFileInfo(folder).absoluteFilePath());
            QVERIFY(QFileInfo(image).isFile());
            QVERIFY(!QImage(image).isNull());
        } else {
            tasks.viewSaved();
            QCOMPARE(preview.count(), 0);
        }

        // Another account: the saved folder is no longer offered.
        tasks.forgetSavedFolders();
        QCOMPARE(tasks.currentJobId(), jobId);
        QVERIFY(!button("打开结果目录")->isEnabled());
        QVERIFY(!button("查看已保存图片")->isEnabled());
    }

    std::unique_ptr<QTemporaryDir> m_root;
    std::unique_ptr<test::ScopedEnv> m_xdg;
    std::unique_ptr<test::ThemeSettingsScope> m_theme;
    std::unique_ptr<service::HttpService> m_service;
    std::unique_ptr<account::Session> m_session;
    std::unique_ptr<Controller> m_controller;
};

ZORAVI_TEST_MAIN(TestTaskPanelWithService)
#include "tst_task_panel_with_service.moc"
