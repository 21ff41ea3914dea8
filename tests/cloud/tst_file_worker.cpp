// The cloud file worker itself: one job at a time, a fresh cancel flag per job, results only while the worker
// lives; the inspection of a local image; the rule that turns a ticket into an authorised request.
#include "cloud/file_routines.h"
#include "cloud/files.h"
#include "cloud/result_name.h"
#include "cloud_fixtures.h"
#include "support/test_main.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

using namespace zoravi;
using namespace zoravi::cloud;

namespace {

// The waits end on what the worker did; this only guards against a hang.
constexpr int hangGuardMs = zoravi::test::HangGuardMs;

}  // namespace

// Drives the cloud file worker and the free functions around it with real files in temporary
// folders. A slot whose name ends in _data fills a table, and Qt Test then runs the slot of the
// same name once per row. Worker tests hand Files a job and wait for its finished signal; the
// others call inspectFile, ticketRequest or the result name functions directly, where a refusal is
// a thrown QString or an empty path. The tests share no members, so they don't depend on their
// order. Jobs capture locals of the test by reference, so a test must not return while its job can
// still touch them.
class TestFileWorker : public QObject {
    Q_OBJECT

private slots:
    void inspectionGivesTheFileFacts()
    {
        QTemporaryDir dir;
        // 3145745 bytes, an odd number: a reader that works in blocks of any even size ends on a
        // short one, and the digest must cover that too.
        const QByteArray bytes = test::patternBytes(3 * 1048576 + 17);
        // The name joins non-ASCII letters, a blank and an upper-case suffix; all three have to
        // pass the suffix rule and come back unchanged.
        const QString path = test::writtenFile(dir.filePath("布 样.TIF"), bytes);
        Files files;
        const auto result = test::runToResult(files, [&] { files.inspect(path); });
        QVERIFY(result);
        QCOMPARE(result->error, QString());
        QCOMPARE(result->path, path);
        QCOMPARE(result->data, test::factsOf("布 样.TIF", bytes));
        // The worker must already be free when the result is in, or a next job started from there
        // would be dropped.
        QVERIFY(!files.isBusy());
    }

    void inspectionRefusesWhatItCannotSend_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<qint64>("size");  // -1: a folder of that name; -2: nothing there
        QTest::addColumn<QString>("error");
        const QString suffix = QString::fromUtf8("请选择 TIFF、PNG 或 JPG 图片");
        const QString unreadable = QString::fromUtf8("图片无法读取或超过 1 GiB");
        // The rows with a wrong name hold 10 bytes, so neither emptiness nor size can be the
        // reason for the refusal.
        QTest::newRow("backup suffix") << "a.tif.bak" << qint64(10) << suffix;
        QTest::newRow("psd") << "a.psd" << qint64(10) << suffix;
        QTest::newRow("no suffix") << "tif" << qint64(10) << suffix;
        // In many regular expression dialects "$" also matches before a final line feed; this row
        // fails if the suffix rule relies on that.
        QTest::newRow("line feed after the suffix") << "a.png\n" << qint64(10) << suffix;
        QTest::newRow("CR LF after the suffix") << "a.png\r\n" << qint64(10) << suffix;
        QTest::newRow("empty file") << "a.png" << qint64(0) << unreadable;
        QTest::newRow("missing") << "a.jpeg" << qint64(-2) << unreadable;
        QTest::newRow("folder") << "a.jpg" << qint64(-1) << unreadable;
        // 1073741825 is 1024 * 1024 * 1024 + 1, the first size refused;
        // inspectionAcceptsExactlyOneGibibyte covers the other side of the limit.
        QTest::newRow("one byte over 1 GiB") << "big.tiff" << qint64(1073741825) << unreadable;
    }

    void inspectionRefusesWhatItCannotSend()
    {
        QFETCH(QString, name);
        QFETCH(qint64, size);
        QFETCH(QString, error);
        QTemporaryDir dir;
        const QString path = dir.filePath(name);
        // A size of -2 meets neither branch, so nothing is created and the path stays missing.
        if (size == -1) {
            QVERIFY(QDir().mkdir(path));
        } else if (size >= 0) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly) && file.resize(size));  // sparse: costs no disk
        }
        Files files;
        const auto result = test::runToResult(files, [&] { files.inspect(path); });
        QVERIFY(result);
        QCOMPARE(result->error, error);
        // A failed inspection carries only its error: path and data stay empty, so it can't pass
        // for a usable file.
        QCOMPARE(result->path, QString());
        QVERIFY(result->data.isEmpty());
    }

    void inspectionAcceptsExactlyOneGibibyte()
    {
        QTemporaryDir dir;
        QFile file(dir.filePath("limit.png"));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.resize(1073741824));
        file.close();
        // inspectFile is called without the worker here, so the test supplies the cancel flag
        // itself and never raises it.
        const auto flag = std::make_shared<std::atomic<bool>>(false);
        const QJsonObject facts = inspectFile(file.fileName(), flag);
        QCOMPARE(facts.value("size").toInteger(), 1073741824);
        // Nothing is written to the file, and the range added by resize reads as zeros, so this is
        // the digest of 1073741824 zero bytes. It matches only if the file is hashed to its very
        // end.
        QCOMPARE(facts.value("sha256").toString(),
                 QString("49bc20df15e412a64472421e13fe86ff1c5165e18b2afccf160d4dc19fe68a14"));
    }

    void cancelStopsInspectionBeforeTheNextPiece()
    {
        QTemporaryDir dir;
        const QString path = test::writtenFile(dir.filePath("a.png"), test::patternBytes(4 * 1048576));
        // Raised before the call, so the outcome doesn't hang on timing; the file itself is
        // acceptable, which leaves the flag as the only reason to stop.
        const auto flag = std::make_shared<std::atomic<bool>>(true);
        try {
            inspectFile(path, flag);
            QFAIL("a raised flag let the inspection finish");
        } catch (const QString& text) {
            QCOMPARE(text, QString::fromUtf8("已停止本地操作"));
        }
    }

    // A job given while another runs is dropped without a signal; the next job gets a fresh flag.
    void oneJobAtATime()
    {
        Files files;
        QSignalSpy finished(&files, &Files::finished);
        // Holds the first job open until the test lets go, so the second execute is certain to
        // meet a running job. It is atomic because the two threads share it.
        std::atomic<bool> release { false };
        CancelFlag firstFlag;
        files.execute([&](const CancelFlag& flag) {
            // Written on the worker's side without a lock; the test reads it only after finished
            // has arrived.
            firstFlag = flag;
            while (!release.load())
                QThread::msleep(5);
            return FileResult { { { "job", 1 } }, "first", {} };
        });
        // Checked straight after execute: busy has to be set by the call itself, not once the job
        // gets going.
        QVERIFY(files.isBusy());
        bool secondRan = false;
        files.execute([&](const CancelFlag&) {
            secondRan = true;
            return FileResult {};
        });
        // This job never looks at its flag, so it still returns its full result. Cancelling is a
        // request to the job and doesn't hold back the finished signal.
        files.cancel();
        release.store(true);
        QVERIFY(finished.wait(hangGuardMs));
        // Gives a wrongly queued second signal time to arrive before the count is taken.
        QTest::qWait(50);
        QCOMPARE(finished.size(), 1);
        QVERIFY(!secondRan);
        QVERIFY(firstFlag->load());  // cancel reached the running job's flag
        QCOMPARE(finished.first().first().value<FileResult>().path, QString("first"));

        CancelFlag secondFlag;
        const auto result = test::runToResult(files, [&] {
            files.execute([&](const CancelFlag& flag) {
                secondFlag = flag;
                // An exception that isn't a QString must still end the job with a result, under
                // the general text and without its own wording.
                throw std::runtime_error("unexpected");
                // Never reached, but it gives the lambda its return type, which would otherwise be
                // deduced as void.
                return FileResult {};
            });
        });
        QVERIFY(result);
        // The first job's flag was raised by cancel; a reused one would read true here and stop
        // the new job at once.
        QVERIFY(!secondFlag->load());
        QCOMPARE(result->error, QString::fromUtf8("文件操作失败，请稍后在原任务重试"));
        QCOMPARE(result->path, QString());
    }

    void aDestroyedWorkerDeliversNothing()
    {
        auto files = std::make_unique<Files>();
        QSignalSpy finished(files.get(), &Files::finished);
        std::atomic<bool> sawCancel { false };
        files->execute([&](const CancelFlag& flag) {
            // Only a raised flag ends this job, so destroying the worker has to raise it.
            while (!flag->load())
                QThread::msleep(5);
            sawCancel.store(true);
            return FileResult { {}, "late", {} };
        });
        files.reset();
        // Waits for the job rather than assuming that the destructor did; sawCancel must outlive
        // the loop that sets it.
        QTRY_VERIFY_WITH_TIMEOUT(sawCancel.load(), hangGuardMs);
        QTest::qWait(50);
        QCOMPARE(finished.size(), 0);
    }

    void ticketRule_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("credential");
        QTest::addColumn<bool>("upload");
        QTest::addColumn<bool>("loopback");
        QTest::addColumn<bool>("valid");
        const QString id = QString::fromLatin1(test::ResourceId);
        const QString good = QString::fromLatin1(test::Credential);
        const QString up = "https://files.example.com:8443/v1/files/" + id;
        const QString down = "https://api.example.com/api/desktop-images/files/" + id;
        QTest::newRow("upload") << up << good << true << false << true;
        // Host names are compared without regard to case, whereas the id in the path is not, as
        // the upper-case row shows.
        QTest::newRow("upload host in capitals") << "https://FILES.example.com:8443/v1/files/" + id << good << true << false
                                                 << true;
        // An upload must name port 8443: leaving the port out or giving 443 is refused, although a
        // download accepts both of these.
        QTest::newRow("upload without port") << "https://files.example.com/v1/files/" + id << good << true << false << false;
        QTest::newRow("upload on 443") << "https://files.example.com:443/v1/files/" + id << good << true << false << false;
        QTest::newRow("upload over http") << "http://files.example.com:8443/v1/files/" + id << good << true << false
                                          << false;
        QTest::newRow("upload to the service host") << "https://api.example.com:8443/v1/files/" + id << good << true
                                                    << false << false;
        QTest::newRow("upload ticket used as download") << up << good << false << false << false;
        QTest::newRow("upper-case hex") << "https://files.example.com:8443/v1/files/" + id.toUpper() << good << true
                                        << false << false;
        QTest::newRow("encoded traversal") << "https://files.example.com:8443/v1/files/%2E%2E/" + id << good << true
                                           << false << false;
        QTest::newRow("query") << up + "?a=1" << good << true << false << false;
        // A lone "?" gives a query that is present but empty, so testing the query text for
        // emptiness would miss it.
        QTest::newRow("empty query") << up + "?" << good << true << false << false;
        QTest::newRow("fragment") << up + "#x" << good << true << false << false;
        QTest::newRow("user info") << "https://u:p@files.example.com:8443/v1/files/" + id << good << true << false << false;
        QTest::newRow("download, port absent") << down << good << false << false << true;
        QTest::newRow("download, port 443") << "https://api.example.com:443/api/desktop-images/files/" + id << good
                                            << false << false << true;
        QTest::newRow("download, other port") << "https://api.example.com:444/api/desktop-images/files/" + id << good
                                              << false << false << false;
        // Length is the only difference between this row and the next: 31 characters are refused
        // and 32 accepted.
        QTest::newRow("credential of 31") << up << QString(31, u'a') << true << false << false;
        QTest::newRow("credential of 32") << up << QString(32, u'a') << true << false << true;
        QTest::newRow("credential with a plus") << up << good + "+" << true << false << false;
        QTest::newRow("credential with a blank") << up << good + " " << true << false << false;
        QTest::newRow("credential over 2048") << up << QString(2049, u'a') << true << false << false;
        QTest::newRow("loopback when the build is loopback") << "http://127.0.0.1:5000/v1/files/" + id << good << true
                                                             << true << true;
        QTest::newRow("loopback in a production build") << "http://127.0.0.1:5000/v1/files/" + id << good << true
                                                        << false << false;
        QTest::newRow("loopback without port") << "http://127.0.0.1/v1/files/" + id << good << true << true << false;
        // Even in a loopback build the address has to be written as a number; a name depends on
        // how it is resolved.
        QTest::newRow("localhost is no loopback address") << "http://localhost:5000/v1/files/" + id << good << true
                                                          << true << false;
    }

    void ticketRule()
    {
        QFETCH(QString, url);
        QFETCH(QString, credential);
        QFETCH(bool, upload);
        QFETCH(bool, loopback);
        QFETCH(bool, valid);
        const CloudHosts hosts { "api.example.com", "files.example.com", loopback };
        const QJsonObject ticket { { "url", url }, { "ticket", credential } };
        try {
            const QNetworkRequest request = ticketRequest(ticket, upload, hosts);
            // Reached only if ticketRequest didn't throw, so a row marked invalid fails here.
            QVERIFY2(valid, "an invalid ticket was accepted");
            QCOMPARE(request.rawHeader("Authorization"), "Bearer " + credential.toLatin1());
            // With the manual policy Qt doesn't follow a redirect by itself, so the credential
            // isn't carried on to another address.
            QCOMPARE(request.attribute(QNetworkRequest::RedirectPolicyAttribute).toInt(),
                     int(QNetworkRequest::ManualRedirectPolicy));
            // In milliseconds: a transfer that makes no progress for 60 seconds is aborted.
            QCOMPARE(request.transferTimeout(), 60000);
        } catch (const QString& text) {
            QVERIFY2(!valid, qPrintable(text));
            // Each refused row gives the same text, whatever part of the ticket was wrong.
            QCOMPARE(text, QString::fromUtf8("文件凭证无效，请刷新任务"));
        }
    }

    void resultNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("valid");
        QTest::newRow("plain") << "布料-separation.tif" << true;
        // Two dots in a row are fine inside a name; they are refused as the whole name, and a
        // single dot is refused at the end.
        QTest::newRow("inner dots") << "a..b.json" << true;
        // The row title shows the name in hex, so "a\x1f" appears as 611f and control characters
        // stay readable in the test log.
        for (const char* bad : { "", ".", "..", "a.", "a ", "a/b", "a\\b", "a:b", "a<b", "a>b", "a\"b", "a|b", "a?b",
                                 "a*b", "a\x01", "a\x1f" })
            QTest::newRow(qPrintable("refused: " + QString::fromLatin1(bad).toLatin1().toHex())) << QString::fromLatin1(bad)
                                                                                                 << false;
    }

    void resultNames()
    {
        QFETCH(QString, name);
        QFETCH(bool, valid);
        QCOMPARE(isValidResultName(name), valid);
        QTemporaryDir dir;
        // The folder is empty, so a valid name has to give a path even though no such file exists
        // yet.
        QCOMPARE(resultFilePath(dir.path(), name).isEmpty(), !valid);
    }

    // A saved result named by a job record is opened only when it really is a file of that folder.
    void resultPathsStayInsideTheFolder()
    {
        QTemporaryDir dir;
        QTemporaryDir elsewhere;
        const QString folder = dir.filePath("Zoravi-0123abcd-a1b2c3");
        QVERIFY(QDir().mkdir(folder));
        test::writtenFile(elsewhere.filePath("secret.tif"), "x");
        // The link's own name is valid and lies in the folder; only following it to its target
        // shows that it leads outside.
        QVERIFY(QFile::link(elsewhere.filePath("secret.tif"), QDir(folder).filePath("out.tif")));
        test::writtenFile(QDir(folder).filePath("real.tif"), "y");
        QCOMPARE(resultFilePath(folder, "out.tif"), QString());
        QCOMPARE(resultFilePath(folder, "real.tif"), QDir(folder).filePath("real.tif"));
        // A missing file is no refusal, so the same function also serves a result still to be
        // saved.
        QCOMPARE(resultFilePath(folder, "not-yet.tif"), QDir(folder).filePath("not-yet.tif"));
    }
};

// The class is declared in a .cpp file, so the moc output has to be included after it; without
// that the slots can't be found and the meta-object doesn't link.
ZORAVI_TEST_GUILESS_MAIN(TestFileWorker)
#include "tst_file_worker.moc"
