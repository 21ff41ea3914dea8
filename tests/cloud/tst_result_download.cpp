// The verified result download: every fault of the download resource leaves the chosen folder as it was; a
// complete set becomes one "Zoravi-<key>" folder. End to end against the real service: an image uploaded,
// processed and its results saved.
#include "cloud/file_routines.h"
#include "cloud/files.h"
#include "cloud_fixtures.h"
#include "support/generated_tree.h"
#include "support/loopback_http_server.h"
#include "support/test_main.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace zoravi;
using namespace zoravi::cloud;
using test::HttpRequest;
using test::HttpResponse;

namespace {

// The id has 32 lower-case hex digits. Its first eight, 0123abcd, return in the name of the result
// folder, and the refusal rows spoil it by upper-casing it or cutting it to 31 digits.
const QString JobId = QStringLiteral("0123abcd0123abcd0123abcd0123abcd");

// Pads n with zeros to 32 decimal digits, so resourcePath(2) ends in 31 zeros and a 2. Routes,
// entry urls and look-ups in the request log are all built here and so agree.
QString resourcePath(int n)
{
    return QStringLiteral("/api/desktop-images/files/%1").arg(n, 32, 10, QLatin1Char('0'));
}

// A result file entry served by the scripted server at resourcePath(n).
QJsonObject entry(const test::LoopbackHttpServer& server, int n, const QString& name, const QByteArray& bytes)
{
    // The facts are computed from bytes, so the entry is right as long as the route serves the
    // same bytes. A test makes a mismatch by changing the entry or the reply afterwards.
    QJsonObject file = test::factsOf(name, bytes);
    // The url is built from the running server's base address, which is why the tests call
    // listen() before they build entries.
    file.insert("url", server.baseUrl().toString() + resourcePath(n));
    file.insert("ticket", test::Credential);
    return file;
}

QString text(const char* utf8)
{
    return QString::fromUtf8(utf8);
}

}  // namespace

// The class keeps no state: each test creates its folder, server and Files object as locals, so a
// test can run alone. A slot ending in _data fills the table for the slot of the same name, which
// then runs once per row.
class TestResultDownload : public QObject {
    Q_OBJECT

private slots:
    // Two files, the smaller first; the folder gains exactly one result folder with exactly these files.
    void savesAVerifiedResultFolder()
    {
        QTemporaryDir chosen;
        test::LoopbackHttpServer server;
        QVERIFY(server.listen());
        // The two sizes differ, so the order of the requests is settled by size alone: 100 bytes
        // before 500.
        const QByteArray big = test::patternBytes(500, 1);
        const QByteArray small = test::patternBytes(100, 2);
        server.route("GET", resourcePath(1).toLatin1(), HttpResponse { 200, "application/octet-stream", big, {} });
        server.route("GET", resourcePath(2).toLatin1(), HttpResponse { 200, "application/octet-stream", small, {} });
        Files files;
        // The larger file is listed first on purpose. If the download followed the list, resource
        // 1 would be asked for first and the check on the first request below would fail.
        const QJsonArray list { entry(server, 1, "大.tif", big), entry(server, 2, "a.tif", small) };
        // The call that starts the work is passed as a lambda. What comes back is tested before it
        // is dereferenced, because a run that yields no result leaves nothing to read.
        const auto result = test::runToResult(files, [&] { files.download(chosen.path(), JobId, list); });
        QVERIFY(result);
        QCOMPARE(result->error, QString());
        // A download reports its folder in path and leaves data empty; inspect() is the one whose
        // data is used, as the input of a job in the last test.
        QVERIFY(result->data.isEmpty());
        const QStringList entries = test::folderEntries(chosen.path());
        QCOMPARE(entries.size(), 1);
        // The eight digits after the prefix are the start of JobId. The last six cannot be
        // foretold from the id, so they are matched by form; they let the same job be saved twice
        // side by side.
        QVERIFY2(QRegularExpression("^Zoravi-0123abcd-[a-f0-9]{6}$").match(entries.first()).hasMatch(),
                 qPrintable(entries.first()));
        QCOMPARE(result->path, QDir(chosen.path()).filePath(entries.first()));
        // The exact list also shows that no partial or temporary file stays behind next to the two
        // results.
        QCOMPARE(test::folderEntries(result->path), (QStringList { "a.tif", "大.tif" }));
        QFile saved(QDir(result->path).filePath("大.tif"));
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QCOMPARE(saved.readAll(), big);
        // One request per file: nothing is asked for in advance and nothing is fetched twice.
        QCOMPARE(server.requests().size(), 2);
        QCOMPARE(server.requests().at(0).path, resourcePath(2).toLatin1());
        QCOMPARE(server.requests().at(0).headers.value("authorization"), QByteArray("Bearer ") + test::Credential);

        // Saving again makes a second folder; the first stays as it is.
        const auto again = test::runToResult(files, [&] { files.download(chosen.path(), JobId, list); });
        QVERIFY(again && again->error.isEmpty());
        QCOMPARE(test::folderEntries(chosen.path()).size(), 2);
    }

    // The messages show where a fault is noticed. A broken connection carries the HTTP status in
    // brackets, an integrity failure comes from comparing the received bytes with the entry, and
    // the remaining ones refuse the entry itself.
    void faultsLeaveTheFolderAsItWas_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("error");
        // The bracket holds 0 because the connection closed before any HTTP status arrived.
        QTest::newRow("dropped connection") << "dropped connection" << text("文件连接中断（0），请在原任务继续操作");
        // A redirect is reported with its own status, 302, and not followed, although its target
        // is the good first file.
        QTest::newRow("redirect") << "redirect" << text("文件连接中断（302），请在原任务继续操作");
        QTest::newRow("not found") << "not found" << text("文件连接中断（404），请在原任务继续操作");
        // The status is 200 here because the headers had arrived before the connection was cut.
        QTest::newRow("cut inside the body") << "cut inside the body" << text("文件连接中断（200），请在原任务继续操作");
        // The reply ends normally with 299999 bytes, so the fault shows only when the length is
        // held against the 300000 of the entry.
        QTest::newRow("one byte short") << "one byte short" << text("文件完整性校验失败，请重新保存原任务结果");
        QTest::newRow("excess while running") << "excess while running" << text("文件连接中断（200），请在原任务继续操作");
        QTest::newRow("wrong digest") << "wrong digest" << text("文件完整性校验失败，请重新保存原任务结果");
        QTest::newRow("second file breaks the ticket rule") << "bad ticket" << text("文件凭证无效，请刷新任务");
        QTest::newRow("size as text") << "size as text" << text("文件校验信息无效");
        // The value sent is 1073741825, one more than 2^30, so it lies just past the limit.
        QTest::newRow("size over 1 GiB") << "size over 1 GiB" << text("文件校验信息无效");
        QTest::newRow("digest in capitals") << "digest in capitals" << text("文件校验信息无效");
        QTest::newRow("repeated name") << "repeated name" << text("结果文件名无效");
        QTest::newRow("name with a colon") << "name with a colon" << text("结果文件名无效");
        QTest::newRow("name ending in a blank") << "name ending in a blank" << text("结果文件名无效");
        QTest::newRow("name climbing out") << "name climbing out" << text("结果文件名无效");
    }

    // The first file (100 bytes) is always good and saved before the second one fails.
    void faultsLeaveTheFolderAsItWas()
    {
        QFETCH(QString, fault);
        QFETCH(QString, error);
        QTemporaryDir chosen;
        // A file that was there before lets the last listing prove two things at once: nothing was
        // added, and what the user had is still there.
        test::writtenFile(chosen.filePath("mine.txt"), "the user's own file");
        test::LoopbackHttpServer server;
        QVERIFY(server.listen());
        const QByteArray good = test::patternBytes(100, 3);
        const QByteArray second = test::patternBytes(300000, 4);
        server.route("GET", resourcePath(1).toLatin1(), HttpResponse { 200, "application/octet-stream", good, {} });
        // Reply and entry start out matching. The branches below spoil the reply or the entry,
        // except the excess case, which changes both; a fault name that fits no branch would leave
        // a good download.
        HttpResponse answer { 200, "application/octet-stream", second, {} };
        QJsonObject secondEntry = entry(server, 2, "b.tif", second);
        if (fault == "dropped connection")
            answer = HttpResponse::dropped();
        else if (fault == "redirect")
            answer = HttpResponse::redirect(302, server.baseUrl().toString().toLatin1() + resourcePath(1).toLatin1());
        else if (fault == "not found")
            answer = HttpResponse::json(404, R"({"detail":"gone"})");
        else if (fault == "cut inside the body")
            answer.closeAfterBodyBytes = 1000;
        else if (fault == "one byte short")
            answer.body.chop(1);
        else if (fault == "one byte over")
            answer.body.append('x');
        else if (fault == "excess while running") {
            // The entry promises the first 1000 bytes while the reply still carries 300000. Sent
            // in pieces of 65536 that takes five pieces, 30 ms apart, so the excess shows long
            // before the reply has ended.
            secondEntry = entry(server, 2, "b.tif", second.left(1000));
            answer.chunkSize = 65536;
            answer.chunkIntervalMs = 30;
        } else if (fault == "wrong digest")
            answer.body[answer.body.size() / 2] = char(answer.body.at(answer.body.size() / 2) ^ 1);
        else if (fault == "bad ticket")
            secondEntry.insert("ticket", "short");
        else if (fault == "size as text")
            secondEntry.insert("size", "300000");
        else if (fault == "size over 1 GiB")
            secondEntry.insert("size", 1073741825.0);
        else if (fault == "digest in capitals")
            secondEntry.insert("sha256", secondEntry.value("sha256").toString().toUpper());
        else if (fault == "repeated name")
            secondEntry.insert("name", "a.tif");
        else if (fault == "name with a colon")
            secondEntry.insert("name", "b:tif");
        else if (fault == "name ending in a blank")
            secondEntry.insert("name", "b.tif ");
        else if (fault == "name climbing out")
            secondEntry.insert("name", "../b.tif");
        // Registered after the branches, so that the route gets the reply in its final, spoilt
        // form.
        server.route("GET", resourcePath(2).toLatin1(), answer);

        Files files;
        // The faulty entry is listed first, yet the good one is fetched first because 100 is less
        // than 300000, or less than 1000 in the excess case. The failure therefore has a saved
        // file to clean up.
        const QJsonArray list { secondEntry, entry(server, 1, "a.tif", good) };
        const auto result = test::runToResult(files, [&] { files.download(chosen.path(), JobId, list); });
        QVERIFY(result);
        // Qt reports a connection closed inside an announced body either as a network error or, depending on
        // timing, as a finished reply that then falls short of the announced size.
        if (fault == "cut inside the body" && result->error == text("文件完整性校验失败，请重新保存原任务结果"))
            error = result->error;
        QCOMPARE(result->error, error);
        // A failed download names no folder, so a caller cannot mistake a partial result for a
        // finished one.
        QCOMPARE(result->path, QString());
        // The good file was already saved in a result folder of its own; that folder must go as
        // well, not just the file that failed.
        QCOMPARE(test::folderEntries(chosen.path()), QStringList { "mine.txt" });
        // Smaller files come first, so the good one was saved before the failure; a size that is no number sorts
        // as 0 and fails first.
        QCOMPARE(server.requestsTo(resourcePath(1).toLatin1()).isEmpty(), fault == "size as text");
    }

    // On Linux two names that differ in letter case are two files, both kept.
    void namesCompareExactly()
    {
        // Sizes of 10 and 20 bytes fix the order, so a.tif is already saved when A.TIF arrives and
        // has to be told apart from it.
        QTemporaryDir chosen;
        test::LoopbackHttpServer server;
        QVERIFY(server.listen());
        const QByteArray lower = test::patternBytes(10, 5);
        const QByteArray upper = test::patternBytes(20, 6);
        server.route("GET", resourcePath(1).toLatin1(), HttpResponse { 200, "application/octet-stream", lower, {} });
        server.route("GET", resourcePath(2).toLatin1(), HttpResponse { 200, "application/octet-stream", upper, {} });
        Files files;
        const auto result = test::runToResult(files, [&] {
            files.download(chosen.path(), JobId, { entry(server, 1, "a.tif", lower), entry(server, 2, "A.TIF", upper) });
        });
        QVERIFY(result);
        QCOMPARE(result->error, QString());
        // The capitals come first in the expected list because 'A' is 65 and 'a' is 97.
        QCOMPARE(test::folderEntries(result->path), (QStringList { "A.TIF", "a.tif" }));
    }

    // On a volume that ignores letter case the two names are one file: the second is refused instead of
    // replacing the first, and the folder is left as it was rather than holding one file reported as two.
    void namesThatDifferInCaseOnlyOnACaseInsensitiveVolume()
    {
        QTemporaryDir home;
        // Declared after home, so it is destroyed first, while the directory that holds the mount
        // point still exists.
        test::ScopedVfat volume(home.path() + "/vfat");
        // Mounting can fail for reasons outside the code under test, so the test is then skipped
        // with the reason instead of failing.
        if (!volume.isMounted())
            QSKIP(qPrintable(QStringLiteral("no vfat volume can be mounted here: ") + volume.error()));
        const QString chosen = home.path() + "/vfat";
        test::LoopbackHttpServer server;
        QVERIFY(server.listen());
        const QByteArray lower = test::patternBytes(10, 5);
        const QByteArray upper = test::patternBytes(20, 6);
        server.route("GET", resourcePath(1).toLatin1(), HttpResponse { 200, "application/octet-stream", lower, {} });
        server.route("GET", resourcePath(2).toLatin1(), HttpResponse { 200, "application/octet-stream", upper, {} });
        Files files;
        const auto result = test::runToResult(files, [&] {
            files.download(chosen, JobId, { entry(server, 1, "a.tif", lower), entry(server, 2, "A.TIF", upper) });
        });
        QVERIFY(result);
        QCOMPARE(result->error, text("结果文件名仅大小写不同，此位置的磁盘无法同时保存，请换一个保存位置"));
        // By the time A.TIF is refused, a.tif has been saved; an empty listing shows that it and
        // its folder were removed again.
        QCOMPARE(test::folderEntries(chosen), QStringList());
    }

    // Lists arguments that are refused as a whole. Lists of one and of two files are accepted
    // elsewhere in this class, so 0 and 3 are the nearest counts on either side.
    void refusedBeforeAnythingIsCreated_data()
    {
        QTest::addColumn<QString>("jobId");
        QTest::addColumn<int>("count");
        QTest::addColumn<bool>("folderExists");
        QTest::addColumn<QString>("error");
        QTest::newRow("no files") << JobId << 0 << true << text("结果信息无效");
        QTest::newRow("three files") << JobId << 3 << true << text("结果信息无效");
        QTest::newRow("upper-case job id") << JobId.toUpper() << 1 << true << text("结果信息无效");
        QTest::newRow("short job id") << JobId.left(31) << 1 << true << text("结果信息无效");
        // This row has its own message because the job and the list are fine; the chosen folder is
        // missing, and the download does not create it.
        QTest::newRow("missing folder") << JobId << 1 << false << text("无法创建结果目录");
    }

    void refusedBeforeAnythingIsCreated()
    {
        QFETCH(QString, jobId);
        QFETCH(int, count);
        QFETCH(bool, folderExists);
        QFETCH(QString, error);
        QTemporaryDir chosen;
        test::LoopbackHttpServer server;
        QVERIFY(server.listen());
        QJsonArray list;
        // For i = 0 this gives r0.tif at resource 1. No routes are registered, since a refused
        // call must not reach the server.
        for (int i = 0; i < count; ++i)
            list.append(entry(server, i + 1, QStringLiteral("r%1.tif").arg(i), "x"));
        const QString folder = folderExists ? chosen.path() : chosen.filePath("gone");
        Files files;
        const auto result = test::runToResult(files, [&] { files.download(folder, jobId, list); });
        QVERIFY(result);
        QCOMPARE(result->error, error);
        QVERIFY(test::folderEntries(chosen.path()).isEmpty());
        // Together with the empty folder this shows that the refusal comes before both the first
        // request and the first write.
        QVERIFY(server.requests().isEmpty());
    }

    // A cancel while a file is on its way stops at once and cleans up; the answer that comes later changes nothing.
    void lateReplyAfterCancelChangesNothing()
    {
        QTemporaryDir chosen;
        test::LoopbackHttpServer server;
        QVERIFY(server.listen());
        const QByteArray bytes = test::patternBytes(5000, 7);
        const QByteArray first = test::patternBytes(50, 8);
        server.route("GET", resourcePath(1).toLatin1(), HttpResponse { 200, "application/octet-stream", first, {} });
        HttpResponse held { 200, "application/octet-stream", bytes, {} };
        // The server keeps this reply back until releaseHeld(), which holds the download in the
        // middle of its second file for as long as the test needs.
        held.hold = true;
        server.route("GET", resourcePath(2).toLatin1(), held);
        Files files;
        // A spy is used instead of runToResult() because the test has to act between start and
        // end. It is connected before download(), so no signal can be missed.
        QSignalSpy finished(&files, &Files::finished);
        files.download(chosen.path(), JobId, { entry(server, 1, "a.tif", first), entry(server, 2, "b.tif", bytes) });
        // The held request belongs to b.tif, as the 50 bytes of a.tif go first. Waiting for it
        // makes sure that the cancel finds a saved file to remove and a reply still open.
        QTRY_COMPARE_WITH_TIMEOUT(server.heldCount(), 1, zoravi::test::HangGuardMs);
        files.cancel();
        // wait() sees only signals emitted after it is called, so this also requires that the
        // cancel is reported through the event loop and not from inside cancel().
        QVERIFY(finished.wait(zoravi::test::HangGuardMs));
        QCOMPARE(finished.first().first().value<FileResult>().error, text("已停止本地操作"));
        QVERIFY(test::folderEntries(chosen.path()).isEmpty());
        server.releaseHeld();
        // Keeps the event loop running so that the released reply could be delivered; without it
        // the checks below would pass before anything had a chance to happen.
        QTest::qWait(200);
        QCOMPARE(finished.size(), 1);
        QVERIFY(test::folderEntries(chosen.path()).isEmpty());
        QVERIFY(!files.isBusy());
    }

    // The real service end to end: an image registered, uploaded by the worker, processed, and its results
    // downloaded and verified.
    void realServiceImageToSavedResults()
    {
        test::CloudService cloud;
        QString error;
        QVERIFY2(cloud.start(&error), qPrintable(error));
        QTemporaryDir dir;
        QImage image(120, 80, QImage::Format_RGB888);
        // Makes a colour gradient. With x up to 119 and y up to 79, the channels reach at most
        // 238, 237 and 198, so none wraps round.
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                image.setPixel(x, y, qRgb(x * 2, y * 3, (x + y) % 256));
        // The non-ASCII name travels through inspection, upload and processing, and its stem
        // returns in the name of the result, 印花-separation.zip.
        const QString path = dir.filePath("印花.png");
        QVERIFY(image.save(path));

        Files files;
        // The facts that inspect() returns are passed unchanged as the job's input, so the later
        // upload is checked against what the product itself measured.
        const auto inspected = test::runToResult(files, [&] { files.inspect(path); });
        QVERIFY(inspected && inspected->error.isEmpty());
        const QJsonObject job = cloud.call("POST", "jobs",
                                           { { "request_id", QString(32, u'a') },
                                             { "action", "separation" },
                                             { "params", QJsonObject { { "mode", "auto" }, { "n", 6 } } },
                                             { "input", inspected->data } });
        const QString id = job.value("id").toString();
        QCOMPARE(job.value("state").toString(), QString("uploading"));
        const QJsonObject ticket = cloud.call("POST", "jobs/" + id + "/upload-ticket");
        const auto uploaded = test::runToResult(files, [&] { files.upload(path, ticket); });
        QVERIFY(uploaded);
        QCOMPARE(uploaded->error, QString());
        QCOMPARE(cloud.call("POST", "jobs/" + id + "/submit").value("id").toString(), id);
        // The macro evaluates its condition again and again, each time with a new GET, and the
        // last state stays here for the comparison. Waiting for "failed" too lets a failed job
        // show at once instead of running into the timeout.
        QString state;
        QTRY_VERIFY_WITH_TIMEOUT((state = cloud.call("GET", "jobs/" + id).value("state").toString()) == "completed"
                                     || state == "failed",
                                 zoravi::test::HangGuardMs);
        QCOMPARE(state, QString("completed"));

        // The service's own list goes straight into download(), so this also checks that the
        // entries the scripted tests build have the shape that the service sends.
        const QJsonArray tickets = cloud.call("POST", "jobs/" + id + "/download-tickets").value("files").toArray();
        QCOMPARE(tickets.size(), 1);
        QTemporaryDir chosen;
        const auto saved = test::runToResult(files, [&] { files.download(chosen.path(), id, tickets); });
        QVERIFY(saved);
        QCOMPARE(saved->error, QString());
        QCOMPARE(test::folderEntries(saved->path), QStringList { "印花-separation.zip" });
        // Compares the file on disk with the size in the ticket.
        QCOMPARE(QFileInfo(QDir(saved->path).filePath("印花-separation.zip")).size(),
                 tickets.at(0).toObject().value("size").toInteger());
        QCOMPARE(test::folderEntries(chosen.path()).size(), 1);
    }
};

ZORAVI_TEST_GUILESS_MAIN(TestResultDownload)
#include "tst_result_download.moc"
