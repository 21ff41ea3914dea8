// The cloud panels against the real local service, in-process on a random loopback port, through a real
// signed-in session and controller: the parameters each action sends, as the service stored them, and the
// auto-colour panel end to end (correction table, adjustment, task panel, saved image previewed).
#include "cloud_fixtures.h"
#include "cloud/controller.h"
#include "cloud/correction_table_settings.h"
#include "cloud/panel.h"
#include "cloud/task_panel.h"

#include "account/session.h"
#include "service/store/cloud_store.h"
#include "service/app/http_service.h"
#include "support/continuous_tone.h"
#include "support/modal_user.h"
#include "support/temp_env.h"
#include "support/test_main.h"
#include "support/theme_settings.h"
#include "support/url_catcher.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QImage>
#include <QJsonArray>
#include <QLineEdit>
#include <QPushButton>
#include <QSet>
#include <QSignalSpy>
#include <QSpinBox>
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

// How the test fills the separation form before it starts.
struct FormInput {
    // Zero leaves "n" out of the parameters, so the service chooses the ink count.
    int inks = 6;
    // Index in the first combo box: 0 sends "auto", 1 "flat" and 2 "tone".
    int mode = 0;
    // Index in the second combo box: 0 sends "auto", 1 "on" and 2 "off".
    int underbase = 0;
    bool vector = false;
    // Sent trimmed, and left out when nothing but blanks remains.
    QString garment;
    // Maps a parameter name to the typed text. The name is also the end of the edit's object name,
    // so "dpi" fills "separation_dpi".
    QHash<QString, QString> details;
};

}  // namespace

// Lets Qt Test carry the form in a data column. The macro specialises a Qt template, so it has to
// stand outside the unnamed namespace.
Q_DECLARE_METATYPE(FormInput)

class TestCloudUiWithService : public QObject {
    Q_OBJECT

private slots:
    // Runs before every test and every data row and builds the chain from the bottom up: folder,
    // environment, service, account, session, controller. Each step uses what the earlier ones
    // made, so the order matters.
    void init()
    {
        m_root = std::make_unique<QTemporaryDir>();
        QVERIFY(m_root->isValid());
        // Set before the service, session and controller exist, so a data path they look up from
        // this variable lies in the temporary folder.
        m_xdg = std::make_unique<test::ScopedEnv>("XDG_DATA_HOME", m_root->filePath("xdg").toUtf8());
        m_theme = std::make_unique<test::ThemeSettingsScope>();
        service::ServiceConfig config;
        config.dataDir = m_root->filePath("service");
        // Port 0 lets the system pick a free port. The real number is known only after listen(),
        // which is why the session is built later.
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
        // Waits for both conditions, so the controller starts on a session that is signed in and
        // has no request of its own running.
        QTRY_VERIFY_WITH_TIMEOUT(m_session->isSignedIn() && !m_session->isBusy(), zoravi::test::HangGuardMs);
        m_controller = std::make_unique<Controller>(*m_session, nullptr, 100);
        // Qt Test uses one object for all tests, so ids seen by an earlier test must be dropped.
        m_seenJobs.clear();
    }

    // Takes the chain down in reverse. It also runs after a failed init(), where resetting an
    // empty pointer does nothing.
    void cleanup()
    {
        m_controller.reset();
        // Pool tasks started by the controller may still be running once it is gone. They finish
        // here, before the session and the service disappear.
        QThreadPool::globalInstance()->waitForDone();
        m_session.reset();
        m_service.reset();
        m_theme.reset();
        m_xdg.reset();
        m_root.reset();
    }

    // Each row pairs the form's input with the complete parameter object expected, so an extra key
    // fails as surely as a missing one.
    void separationParameters_data()
    {
        QTest::addColumn<FormInput>("form");
        QTest::addColumn<QJsonObject>("expected");
        // What an untouched form sends, apart from the ink count: "n" is added per row because a
        // count of zero omits it.
        const QJsonObject base { { "mode", "auto" }, { "gpu", "auto" }, { "underbase", "auto" }, { "vector", false } };
        const auto with = [&base](std::initializer_list<std::pair<const char*, QJsonValue>> changes,
                                  std::initializer_list<const char*> removed = {}) {
            // Works on a copy, so rows don't affect each other. Inserting an existing key replaces
            // its value: { "mode", "flat" } turns "auto" into "flat" and leaves the rest.
            QJsonObject object = base;
            for (const auto& [key, value] : changes)
                object.insert(QLatin1String(key), value);
            for (const char* key : removed)
                object.remove(QLatin1String(key));
            return object;
        };

        QTest::newRow("defaults") << FormInput {} << with({ { "n", 6 } });
        FormInput automatic;
        automatic.inks = 0;
        automatic.mode = 1;
        automatic.vector = true;
        QTest::newRow("ink count left to the service, flat, vector")
            << automatic << with({ { "mode", "flat" }, { "vector", true } });
        FormInput garment;
        garment.inks = 12;
        garment.mode = 2;
        garment.underbase = 2;
        garment.garment = QStringLiteral("  #F0E0D0 ");
        QTest::newRow("garment trimmed, tone, underbase off")
            << garment << with({ { "n", 12 }, { "mode", "tone" }, { "underbase", "off" }, { "garment", "#F0E0D0" } });
        FormInput blanks;
        blanks.underbase = 1;
        blanks.garment = QStringLiteral("   ");
        QTest::newRow("garment of blanks left out") << blanks << with({ { "n", 6 }, { "underbase", "on" } });
        FormInput details;
        // Covers four cases: a fraction, a number with blanks around it (" 300 " becomes 300), an
        // empty text whose key is absent, and "0", which is a value and must be sent.
        details.details = { { "trap_mm", "1.5" }, { "dpi", " 300 " }, { "denoise", "" }, { "vector_min_mm", "0" } };
        QTest::newRow("detailed values as numbers, empty ones absent")
            << details << with({ { "n", 6 }, { "trap_mm", 1.5 }, { "dpi", 300 }, { "vector_min_mm", 0 } });
    }

    // What the separation panel sends, as the service stored it: every number a JSON number.
    void separationParameters()
    {
        QFETCH(FormInput, form);
        QFETCH(QJsonObject, expected);
        // True gives the separation form; the auto-colour test below passes false.
        Panel panel(true);
        connectPanel(panel);
        panel.findChild<QSpinBox*>("separationInks")->setValue(form.inks);
        // The boxes are told apart by position alone, mode first and underbase second. The size
        // check catches an added box before it shifts the indexes.
        const QList<QComboBox*> boxes = panel.findChildren<QComboBox*>();
        QCOMPARE(boxes.size(), 2);
        boxes.at(0)->setCurrentIndex(form.mode);
        boxes.at(1)->setCurrentIndex(form.underbase);
        // The check box and the garment edit are recognised by their visible text. If that text
        // changes, nothing is filled in and the rows that need the value fail.
        for (QCheckBox* box : panel.findChildren<QCheckBox*>())
            if (box->text() == QStringLiteral("同时请求矢量输出"))
                box->setChecked(form.vector);
        for (QLineEdit* edit : panel.findChildren<QLineEdit*>())
            if (edit->placeholderText() == QStringLiteral("#FFFFFF（可选）"))
                edit->setText(form.garment);
        for (auto it = form.details.constBegin(); it != form.details.constEnd(); ++it)
            panel.findChild<QLineEdit*>("separation_" + it.key())->setText(it.value());

        panel.selectImage(writeTonePng(m_root->filePath("布样.png"), 40, 32, 1));
        panel.findChild<QPushButton*>("cloudPrintStart")->click();
        const QJsonObject stored = storedParams();
        QCOMPARE(stored, expected);
        // JSON has one number type, so 300 and 1.5 both report Double, while a value sent as text
        // would report String.
        for (auto it = expected.constBegin(); it != expected.constEnd(); ++it)
            QCOMPARE(stored.value(it.key()).type(), it.value().type());
    }

    // The auto-colour panel: a correction table from a chart scan, then an adjustment with that table; the task
    // panel follows both in place, saves the adjustment's results and previews the saved image.
    void autoColourEndToEnd()
    {
        Panel panel(false);
        connectPanel(panel);
        TaskPanel tasks(*m_controller);
        tasks.setExpanded(true);
        auto* tree = tasks.findChild<QTreeWidget*>("cloudPrintJobs");
        // The panel doesn't know the controller, so the test passes the state on after each
        // change. With the panel as context the connection ends with it; the controller outlives
        // this function's locals.
        connect(m_controller.get(), &Controller::changed, &panel, [&] {
            panel.setAvailability(m_controller->isBusy(), m_controller->profiles(), m_controller->records(),
                                  m_controller->statusText(), m_controller->isProfileChangePending());
        });

        const QString scan = writeTonePng(m_root->filePath("chart-scan.png"), 60, 60, 2);
        // Emits the request directly, which skips the calibration dialog and its file choice.
        emit panel.findChild<ProfileSettings*>()->generationRequested(scan, QStringLiteral("春季面料"));
        // This also marks the table's job as seen, so the next storedParams() call returns the
        // adjustment.
        QCOMPARE(storedParams(), (QJsonObject { { "label", "春季面料" }, { "space", "lab" } }));
        QTRY_COMPARE_WITH_TIMEOUT(m_controller->profiles().size(), 1, ServiceWaitMs);
        // The id is assigned by the service and has to come back as "profile" in the adjustment's
        // parameters.
        const QString tableId = m_controller->profiles().first().toObject().value("id").toString();
        QTRY_COMPARE_WITH_TIMEOUT(tree->topLevelItemCount(), 1, ServiceWaitMs);
        // Column 0 holds the label, 1 the action, 2 the state and 3 the progress.
        QTRY_COMPARE_WITH_TIMEOUT(tree->topLevelItem(0)->text(2), QStringLiteral("已完成"), ServiceWaitMs);
        QCOMPARE(tree->topLevelItem(0)->text(1), QStringLiteral("生成校正表"));
        QCOMPARE(tree->topLevelItem(0)->text(0), QStringLiteral("春季面料"));

        const QString product = writeTonePng(m_root->filePath("product.png"), 64, 40, 3);
        panel.selectImage(product);
        auto* start = panel.findChild<QPushButton*>("cloudPrintStart");
        // The new table and the idle state reach the panel through the changed signal, so the
        // button may come on a little later.
        QTRY_VERIFY_WITH_TIMEOUT(start->isEnabled(), ServiceWaitMs);
        start->click();
        // The test picks no table: the panel chose the only one by itself.
        QCOMPARE(storedParams(), (QJsonObject { { "profile", tableId }, { "lzw", true } }));
        const QString jobId = m_lastJobId;

        // Once registered, the job's row is only updated until it is done.
        QTRY_VERIFY_WITH_TIMEOUT(tree->topLevelItemCount() == 2
                                     && tree->topLevelItem(0)->data(0, Qt::UserRole).toString() == jobId,
                                 ServiceWaitMs);
        // The pointer is kept to show that the panel updates this row and doesn't rebuild the
        // list.
        QTreeWidgetItem* row = tree->topLevelItem(0);
        QCOMPARE(row->text(1), QStringLiteral("调色"));
        tree->setCurrentItem(row);
        // Once false it stays false, so even a short-lived rebuild or lost selection between two
        // updates is noticed.
        bool sameRow = true;
        connect(m_controller.get(), &Controller::changed, &tasks, [&] {
            sameRow = sameRow && tree->topLevelItemCount() == 2 && tree->topLevelItem(0) == row
                && tree->currentItem() == row;
        });
        QTRY_COMPARE_WITH_TIMEOUT(row->text(2), QStringLiteral("已完成"), ServiceWaitMs);
        QVERIFY(sameRow);
        QCOMPARE(row->text(3), QStringLiteral("100%"));
        saveAndView(tasks, true);
    }

private:
    void connectPanel(Panel& panel)
    {
        connect(&panel, &Panel::submitted, m_controller.get(),
                [this](const QString& path, const QString& action, const QJsonObject& params) {
                    // A failed check leaves only this lambda but marks the test as failed, with
                    // the controller's reason for the refusal.
                    QVERIFY2(m_controller->submitBatch({ path }, action, params), qPrintable(m_controller->statusText()));
                });
    }

    // The parameters the service stored for the next job registered (one the test has not looked at yet).
    QJsonObject storedParams()
    {
        QString id;
        // Waiting keeps the event loop running, so the submission and the polls can progress. The
        // tests submit one job at a time, which makes the first unseen id the right one.
        const bool registered = QTest::qWaitFor(
            [&] {
                for (const QJsonValue& value : m_controller->jobs()) {
                    const QString candidate = value.toObject().value("id").toString();
                    if (!m_seenJobs.contains(candidate)) {
                        id = candidate;
                        return true;
                    }
                }
                return false;
            },
            ServiceWaitMs);
        // The reason is returned as an object, so the caller's comparison fails and prints it.
        if (!registered)
            return { { "error", m_controller->statusText() } };
        // Each call uses up one job: a second call waits for another registration.
        m_seenJobs.insert(id);
        m_lastJobId = id;
        // Reads the service's own store, so the result is what the service kept and not what the
        // client meant to send.
        service::CloudStore store(m_service->store());
        const std::optional<service::CloudJob> job = store.jobById(id);
        return job ? job->params : QJsonObject { { "error", "not stored" } };
    }

    // Saves the current job's results through the folder chooser, opens the folder and, for an adjustment,
    // previews the saved image.
    void saveAndView(TaskPanel& tasks, bool adjustment)
    {
        auto button = [&tasks](const char* text) {
            for (QPushButton* candidate : tasks.findChildren<QPushButton*>())
                if (candidate->text() == QString::fromUtf8(text))
                    return candidate;
            // The cast gives both returns the same type, which the lambda's deduced return type
            // requires.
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
        // Created before the click, so a signal that comes early is still counted.
        QSignalSpy saved(m_controller.get(), &Controller::saved);
        button("保存全部结果")->click();
        QTRY_COMPARE_WITH_TIMEOUT(saved.count(), 1, ServiceWaitMs);
        const QString folder = saved.first().first().toString();
        // The results go into a folder of their own directly below the chosen one, so its parent
        // is compared.
        QCOMPARE(QFileInfo(folder).absolutePath(), QDir(target.path()).absolutePath());
        QVERIFY(button("打开结果目录")->isEnabled());
        // Only an adjustment has an image to preview.
        QCOMPARE(button("查看已保存图片")->isEnabled(), adjustment);

        test::UrlCatcher catcher;
        button("打开结果目录")->click();
        QCOMPARE(catcher.urls, (QList<QUrl> { QUrl::fromLocalFile(folder) }));

        QSignalSpy preview(&tasks, &TaskPanel::previewRequested);
        // Clicking a disabled button does nothing, so for other jobs the slot is also called
        // directly below, to show that it emits nothing either.
        button("查看已保存图片")->click();
        if (adjustment) {
            QCOMPARE(preview.count(), 1);
            const QString image = preview.first().first().toString();
            QCOMPARE(QFileInfo(image).absolutePath(), QFileInfo(folder).absoluteFilePath());
            QVERIFY(QFileInfo(image).isFile());
            // A null image means decoding failed, so this proves more than the file's existence.
            QVERIFY(!QImage(image).isNull());
        } else {
            tasks.viewSaved();
            QCOMPARE(preview.count(), 0);
        }

        // Another account: the saved folder is no longer offered.
        tasks.forgetSavedFolders();
        // Forgetting the folders must not move the selection: the same job stays current and only
        // its two buttons go off.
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
    // Ids that storedParams() has already returned in this test.
    QSet<QString> m_seenJobs;
    // The job storedParams() returned last; the auto-colour test finds its row by it.
    QString m_lastJobId;
};

ZORAVI_TEST_MAIN(TestCloudUiWithService)
#include "tst_cloud_ui_with_service.moc"
