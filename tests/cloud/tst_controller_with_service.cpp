// The cloud controller end to end against the real local service, in-process on a random loopback port, through
// a real signed-in account session: one image goes from the batch to a completed job whose results are saved and
// verified, and an access token that expires mid-way is renewed without a second job for the same request.
#include "cloud_fixtures.h"
#include "cloud/controller.h"
#include "cloud/job_records.h"

#include "account/session.h"
#include "service/app/http_service.h"
#include "support/continuous_tone.h"
#include "support/temp_env.h"
#include "support/test_main.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <memory>

using namespace zoravi;
using namespace zoravi::cloud;

namespace {

using zoravi::test::UserPassword;
using zoravi::test::writeTonePng;

QByteArray fileSha256Hex(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    return hash.result().toHex();
}

}  // namespace

class TestControllerWithService : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        m_root = std::make_unique<QTemporaryDir>();
        QVERIFY(m_root->isValid());
        m_xdg = std::make_unique<test::ScopedEnv>("XDG_DATA_HOME", m_root->filePath("xdg").toUtf8());
        m_clockOffset = 0;
        service::ServiceConfig config;
        config.dataDir = m_root->filePath("service");
        config.port = 0;
        config.passwordCost.log2N = 10;
        config.now = [this] { return QDateTime::currentSecsSinceEpoch() + m_clockOffset.load(); };
        m_service = std::make_unique<service::HttpService>(config);
        QVERIFY2(m_service->open(), qPrintable(m_service->error()));
        QString error;
        QVERIFY2(m_service->accounts().addUser({ "designer", UserPassword, "", "", "设计师", 1 }, &error), qPrintable(error));
        QVERIFY2(m_service->listen(), qPrintable(m_service->error()));
        m_session = std::make_unique<account::Session>(nullptr, m_root->filePath("session.dpapi"),
                                                       QUrl(QStringLiteral("http://127.0.0.1:%1").arg(m_service->port())),
                                                       10000);
        m_session->signIn("designer", UserPassword);
        QTRY_VERIFY_WITH_TIMEOUT(m_session->isSignedIn() && !m_session->isBusy(), zoravi::test::HangGuardMs);
    }

    void cleanup()
    {
        m_session.reset();
        m_service.reset();
        m_xdg.reset();
        m_root.reset();
    }

    void oneImageIsProcessedAndItsResultsSaved()
    {
        Controller controller(*m_session, nullptr, 100);
        const QString image = writeTonePng(m_root->filePath("布料.png"), 96, 64, 3);
        QVERIFY(!image.isEmpty());
        QVERIFY(controller.submitBatch({ image }, "separation", { { "mode", "auto" }, { "label", "样品" } }));
        QCOMPARE(controller.records().size(), 1);
        QCOMPARE(controller.records().first().toObject().value("state").toString(), QStringLiteral("local-queued"));
        QCOMPARE(controller.records().first().toObject().value("label").toString(), QStringLiteral("样品"));

        // The submission hands over to the service's record once the upload is confirmed, and goes.
        QPointer<Submission> submission = controller.submissions().first();
        const QString jobId = completedJob(controller, submission);
        QVERIFY(!jobId.isEmpty());
        QCOMPARE(controller.records().size(), 1);
        QCOMPARE(controller.fileStates(true).value(pathKey(image)), QStringLiteral("completed"));
        const QJsonArray outputs = controller.records().first().toObject().value("outputs").toArray();
        QCOMPARE(outputs.size(), 1);

        QTemporaryDir target;
        QSignalSpy saved(&controller, &Controller::saved);
        controller.save(jobId, target.path());
        QVERIFY(controller.isBusy());
        QTRY_VERIFY_WITH_TIMEOUT(!controller.isBusy(), zoravi::test::HangGuardMs);
        QVERIFY2(saved.count() == 1, qPrintable(controller.statusText()));
        QCOMPARE(controller.statusText(), QStringLiteral("结果已保存，大小和 SHA256 校验通过"));
        QVERIFY(!controller.isBusy());
        const QString folder = saved.first().first().toString();
        QCOMPARE(QFileInfo(folder).absolutePath(), QDir(target.path()).absolutePath());
        QVERIFY(QFileInfo(folder).fileName().startsWith("Zoravi-"));
        const QString result = QDir(folder).filePath(outputs.first().toObject().value("name").toString());
        QCOMPARE(QFileInfo(result).size(), outputs.first().toObject().value("size").toInteger());
        QCOMPARE(fileSha256Hex(result).size(), 64);
        // Nothing but the final folder is left beside it.
        QCOMPARE(QDir(target.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).size(), 1);
    }

    // The service refuses the expired access token with 401; the session renews it with its refresh token, and
    // the registration that met the refusal is sent again under the same request id: one job, not two.
    void expiredTokenIsRenewedAndTheRegistrationRepeated()
    {
        Controller controller(*m_session, nullptr, 100);
        QTRY_VERIFY_WITH_TIMEOUT(!controller.isRefreshing(), zoravi::test::HangGuardMs);
        m_clockOffset = 31 * 60;

        const QString image = writeTonePng(m_root->filePath("swatch.png"), 48, 48, 5);
        QVERIFY(controller.submitBatch({ image }, "separation", { { "mode", "auto" } }));
        QPointer<Submission> submission = controller.submissions().first();
        QVERIFY(!completedJob(controller, submission).isEmpty());
        QCOMPARE(controller.jobs().size(), 1);
        QVERIFY(m_session->isSignedIn());
    }

private:
    // Waits until the submission has handed over to a completed server job and was removed; that job's id.
    static QString completedJob(const Controller& controller, const QPointer<Submission>& submission)
    {
        const bool finished = QTest::qWaitFor(
            [&] {
                return !submission && controller.records().size() == 1
                    && controller.records().first().toObject().value("state").toString() == "completed";
            },
            zoravi::test::HangGuardMs);
        return finished ? controller.records().first().toObject().value("id").toString() : QString();
    }

    std::unique_ptr<QTemporaryDir> m_root;
    std::unique_ptr<test::ScopedEnv> m_xdg;
    std::atomic<qint64> m_clockOffset { 0 };
    std::unique_ptr<service::HttpService> m_service;
    std::unique_ptr<account::Session> m_session;
};

ZORAVI_TEST_GUILESS_MAIN(TestControllerWithService)
#include "tst_controller_with_service.moc"
