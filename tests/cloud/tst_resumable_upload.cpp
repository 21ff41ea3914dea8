// The resumable upload against a scripted upload resource (its faults one by one) and against the real local
// service, including a run cut off mid-upload that the next run continues at the offset the service holds.
#include "cloud/file_routines.h"
#include "cloud/files.h"
#include "cloud_fixtures.h"
#include "support/loopback_http_server.h"
#include "support/test_main.h"

#include <QEventLoop>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace zoravi;
using namespace zoravi::cloud;
using test::HttpRequest;
using test::HttpResponse;

namespace {

// An upload resource that holds what it was sent, with one fault switched on by name.
struct ScriptedResource {
    // What the resource has taken so far; its length is the current offset. A test can fill it
    // beforehand to stand for an earlier, unfinished upload.
    QByteArray held;
    // Full length of the image. The resource counts as complete when held has exactly this size.
    qint64 total = 0;
    // Empty, or any name that no branch knows, means that the resource behaves correctly.
    QString fault;
    QList<qint64> pieces;  // sizes of the PATCH bodies received

    // HEAD reports the state and changes nothing; PATCH appends a piece and reports the new state.
    // The faults are tied to one of the two, so their names also decide at which step the upload
    // meets them.
    HttpResponse answer(const HttpRequest& request)
    {
        // Takes the values to report as arguments instead of reading them from held, so that a
        // fault can state an offset or a completion that is not true.
        const auto state = [this](int status, qint64 offset, const QByteArray& complete) {
            HttpResponse response;
            response.status = status;
            response.headers = { { "Upload-Offset", QByteArray::number(offset) }, { "Upload-Complete", complete } };
            return response;
        };
        // Computed before a PATCH adds its bytes, so it fits HEAD and refusals; the last return
        // works the value out again.
        const QByteArray complete = held.size() == total ? "true" : "false";
        if (request.method == "HEAD") {
            if (fault == "redirect")
                return HttpResponse::redirect(307, "http://127.0.0.1:1/elsewhere");
            // The two headers contradict each other: complete, but with an offset of 2499999 for
            // the 2500000 bytes used in the fault test.
            if (fault == "complete but short")
                return state(200, total - 1, "true");
            if (fault == "offset past the end")
                return state(200, total + 1, "false");
            if (fault == "no offset") {
                HttpResponse response;
                response.headers = { { "Upload-Complete", "false" } };
                return response;
            }
            // As a number "+0" is 0, the correct offset for an empty resource, so it can be
            // refused for its spelling alone.
            if (fault == "signed offset") {
                HttpResponse response;
                response.headers = { { "Upload-Offset", "+0" }, { "Upload-Complete", "false" } };
                return response;
            }
            // Applies once everything is held, so the pieces go through undisturbed and the fault
            // shows in a HEAD after the last one. The upload thus has to ask for the state again
            // at the end instead of relying on the final PATCH answer.
            if (fault == "complete spelt otherwise" && held.size() == total)
                return state(200, total, "True");
            if (fault == "complete as yes" && held.size() == total)
                return state(200, total, "yes");
            return state(200, held.size(), complete);
        }
        // A piece must start exactly at the held offset and carry the right type and credential.
        // Otherwise the answer is 409 with the true offset, and nothing is recorded or stored.
        if (request.method != "PATCH" || request.headers.value("upload-offset") != QByteArray::number(held.size())
            || request.headers.value("content-type") != "application/octet-stream"
            || request.headers.value("authorization") != QByteArray("Bearer ") + test::Credential)
            return state(409, held.size(), complete);
        // Recorded before the faults below, so a piece whose connection is dropped still counts as
        // received, although its bytes are not kept.
        pieces.append(request.body.size());
        if (fault == "dropped connection")
            return HttpResponse::dropped();
        held += request.body;
        // The bytes are kept but confirmed one short: after a first piece of 1048576 the answer
        // says 1048575.
        if (fault == "wrong offset")
            return state(204, held.size() - 1, "false");
        // The status alone must stop the upload; the offset sent with it is correct.
        if (fault == "server error")
            return state(500, held.size(), "false");
        return state(204, held.size(), held.size() == total ? "true" : "false");
    }
};

// Builds the ticket that upload() takes: where to send, with which credential, in what piece size,
// and under input the facts that the local file must still match. The default piece is 1 MiB.
QJsonObject ticketFor(const test::LoopbackHttpServer& server, const QJsonObject& input, qint64 chunk = 1048576)
{
    return QJsonObject { { "url", server.baseUrl().toString() + "/v1/files/" + test::ResourceId },
                         { "ticket", test::Credential },
                         { "chunk_bytes", chunk },
                         { "input", input } };
}

}  // namespace

// Most tests pair a Files object with a ScriptedResource behind a loopback server and then compare
// the reported error with what the resource recorded. The last one uses the real service through a
// relay.
class TestResumableUpload : public QObject {
    Q_OBJECT

private slots:
    void faultsOfTheResource_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("error");
        const auto text = [](const char* utf8) { return QString::fromUtf8(utf8); };
        // The bracket holds the HTTP status, or 0 when the connection closed without one, as in
        // the download messages.
        QTest::newRow("dropped connection") << "dropped connection" << text("文件连接中断（0），请在原任务继续操作");
        QTest::newRow("server error") << "server error" << text("文件连接中断（500），请在原任务继续操作");
        QTest::newRow("redirect") << "redirect" << text("文件连接中断（307），请在原任务继续操作");
        // From here on the HTTP exchange itself succeeds and the upload has to notice that the
        // reported state cannot be right.
        QTest::newRow("wrong offset") << "wrong offset" << text("上传确认异常，请继续原任务");
        QTest::newRow("complete but short") << "complete but short" << text("上传长度异常");
        QTest::newRow("offset past the end") << "offset past the end" << text("上传进度异常");
        QTest::newRow("no offset") << "no offset" << text("上传进度异常");
        QTest::newRow("signed offset") << "signed offset" << text("上传进度异常");
        // "True" and "yes" are both refused: only the exact text "true" counts as complete.
        QTest::newRow("complete spelt otherwise") << "complete spelt otherwise" << text("图片尚未通过上传校验");
        QTest::newRow("complete as yes") << "complete as yes" << text("图片尚未通过上传校验");
    }

    void faultsOfTheResource()
    {
        QFETCH(QString, fault);
        QFETCH(QString, error);
        QTemporaryDir dir;
        // At 1 MiB a piece this size needs three: 1048576, 1048576 and 402848 bytes. The PATCH
        // faults strike at the first one, with most of the file still to come.
        const QByteArray bytes = test::patternBytes(2500000, 4);
        const QString path = test::writtenFile(dir.filePath("a.tif"), bytes);
        // The members are set in the order in which they are declared: held, total, fault, pieces.
        ScriptedResource resource { {}, bytes.size(), fault, {} };
        test::LoopbackHttpServer server;
        QVERIFY(server.listen());
        // The handler refers to resource, which is declared before the server and therefore
        // outlives it.
        server.setHandler([&](const HttpRequest& request) { return resource.answer(request); });
        Files files;
        const auto result = test::runToResult(files, [&] {
            files.upload(path, ticketFor(server, test::factsOf("a.tif", bytes)));
        });
        QVERIFY(result);
        QCOMPARE(result->error, error);
        QCOMPARE(result->path, QString());
        QCOMPARE(test::sha256Hex(bytes), test::sha256Hex(test::patternBytes(2500000, 4)));  // the file is untouched
    }

    void piecesFollowTheChunkSize_data()
    {
        QTest::addColumn<qint64>("chunk");
        QTest::addColumn<QList<qint64>>("pieces");
        // Three full pieces make 900000 bytes, and the last one carries the remaining 100000 of
        // 1000000.
        QTest::newRow("300,000") << qint64(300000) << QList<qint64> { 300000, 300000, 300000, 100000 };
        // A chunk size larger than the file gives a single piece with just the file's 1048576
        // bytes, not a padded one.
        QTest::newRow("8,000,000") << qint64(8000000) << QList<qint64> { 1048576 };
    }

    void piecesFollowTheChunkSize()
    {
        QFETCH(qint64, chunk);
        QFETCH(QList<qint64>, pieces);
        QTemporaryDir dir;
        // The file size belongs to the row: 1000000 does not divide evenly by 300000 and so leaves
        // a short last piece, while 1048576 fits whole into a chunk of 8000000.
        const qint64 size = chunk == 300000 ? 1000000 : 1048576;
        const QByteArray bytes = test::patternBytes(size, 5);
        const QString path = test::writtenFile(dir.filePath("a.png"), bytes);
        ScriptedResource resource { {}, size, {}, {} };
        test::LoopbackHttpServer server;
        QVERIFY(server.listen());
        server.setHandler([&](const HttpRequest& request) { return resource.answer(request); });
        Files files;
        const auto result = test::runToResult(files, [&] {
            files.upload(path, ticketFor(server, test::factsOf("a.png", bytes), chunk));
        });
        QVERIFY(result);
        QCOMPARE(result->error, QString());
        // On success path names the uploaded file; after a failure it is empty, as the fault test
        // checks.
        QCOMPARE(result->path, path);
        QCOMPARE(resource.pieces, pieces);
        // Sizes alone would not reveal pieces read from the wrong place in the file, so the joined
        // content is compared too.
        QCOMPARE(resource.held, bytes);
    }

    // What the service already holds is never sent again; with everything held nothing at all is sent.
    void startsAtTheHeldOffset()
    {
        QTemporaryDir dir;
        const QByteArray bytes = test::patternBytes(1500000, 6);
        const QString path = test::writtenFile(dir.filePath("a.jpg"), bytes);
        // The first value is an upload broken off at two thirds, the second one that holds all the
        // bytes but was never reported back. Resource, server and Files are new for each, so
        // nothing carries over.
        for (const qint64 held : { qint64(1000000), qint64(1500000) }) {
            ScriptedResource resource { bytes.left(held), bytes.size(), {}, {} };
            test::LoopbackHttpServer server;
            QVERIFY(server.listen());
            server.setHandler([&](const HttpRequest& request) { return resource.answer(request); });
            Files files;
            const auto result = test::runToResult(files, [&] {
                files.upload(path, ticketFor(server, test::factsOf("a.jpg", bytes)));
            });
            QVERIFY(result);
            QCOMPARE(result->error, QString());
            // 1500000 less 1000000 leaves 500000, which is below the chunk size and goes out as
            // one piece. With everything held the list stays empty and the upload still succeeds.
            QCOMPARE(resource.pieces, held == 1000000 ? QList<qint64> { 500000 } : QList<qint64> {});
            QCOMPARE(resource.held, bytes);
        }
    }

    // A change holds the keys to replace in a valid ticket. The test puts size and sha256 into the
    // nested input, removes a key whose value is null, and sets the others on the ticket itself.
    void refusesBeforeSending_data()
    {
        QTest::addColumn<QJsonObject>("change");
        QTest::addColumn<QString>("error");
        const QString changed = QString::fromUtf8("原图片已改变，请恢复原图后继续原任务");
        const QString chunk = QString::fromUtf8("上传分块设置无效");
        QTest::newRow("other size") << QJsonObject { { "size", 7 } } << changed;
        // The digits are those of the real size, 1200, so this row is refused for the type of the
        // value and not for the value.
        QTest::newRow("size as text") << QJsonObject { { "size", "1200" } } << changed;
        QTest::newRow("other digest") << QJsonObject { { "sha256", QString(64, u'0') } } << changed;
        // The null is a mark for the loop in the test to take the key out, so the upload sees a
        // ticket without it.
        QTest::newRow("no chunk size") << QJsonObject { { "chunk_bytes", QJsonValue() } } << chunk;
        QTest::newRow("chunk size 0") << QJsonObject { { "chunk_bytes", 0 } } << chunk;
        // 1073741825 is 2^30 + 1, the first whole number past the limit.
        QTest::newRow("chunk size over 1 GiB") << QJsonObject { { "chunk_bytes", 1073741825.0 } } << chunk;
        // Plain http works with the loopback server in the other tests; with any other host, as
        // here, the ticket is refused.
        QTest::newRow("plain http host") << QJsonObject { { "url", "http://files.zoravi.com:8443/v1/files/x" } }
                                         << QString::fromUtf8("文件凭证无效，请刷新任务");
    }

    void refusesBeforeSending()
    {
        QFETCH(QJsonObject, change);
        QFETCH(QString, error);
        QTemporaryDir dir;
        const QByteArray bytes = test::patternBytes(1200, 7);
        const QString path = test::writtenFile(dir.filePath("a.png"), bytes);
        test::LoopbackHttpServer server;
        QVERIFY(server.listen());
        ScriptedResource resource { {}, bytes.size(), {}, {} };
        server.setHandler([&](const HttpRequest& request) { return resource.answer(request); });
        QJsonObject ticket = ticketFor(server, test::factsOf("a.png", bytes));
        // toObject() returns a copy, so changes made to input reach the ticket only through the
        // insert after the loop.
        QJsonObject input = ticket.value("input").toObject();
        for (auto it = change.begin(); it != change.end(); ++it) {
            if (it.key() == "size" || it.key() == "sha256")
                input.insert(it.key(), it.value());
            else if (it.value().isNull())
                ticket.remove(it.key());
            else
                ticket.insert(it.key(), it.value());
        }
        ticket.insert("input", input);
        Files files;
        const auto result = test::runToResult(files, [&] { files.upload(path, ticket); });
        QVERIFY(result);
        QCOMPARE(result->error, error);
        // The list records the PATCH bodies that the resource took, so when it is empty no byte of
        // the image was accepted.
        QVERIFY(resource.pieces.isEmpty());
    }

    // A cancel while a piece is on its way aborts it; the answer that comes later changes nothing.
    void cancelDuringAPiece()
    {
        QTemporaryDir dir;
        const QByteArray bytes = test::patternBytes(3000000, 8);
        const QString path = test::writtenFile(dir.filePath("a.png"), bytes);
        test::LoopbackHttpServer server;
        QVERIFY(server.listen());
        ScriptedResource resource { {}, bytes.size(), {}, {} };
        // HEAD is answered at once so that the upload gets as far as sending, and the first PATCH
        // is then kept waiting.
        server.setHandler([&](const HttpRequest& request) {
            // The resource handles the request before the reply is held, so it has already stored
            // the piece while the client still waits to hear of it.
            HttpResponse response = resource.answer(request);
            response.hold = request.method == "PATCH";
            return response;
        });
        Files files;
        QSignalSpy finished(&files, &Files::finished);
        files.upload(path, ticketFor(server, test::factsOf("a.png", bytes)));
        // At this point 1048576 of the 3000000 bytes have been sent, with two more pieces to go
        // that must not follow.
        QTRY_COMPARE_WITH_TIMEOUT(server.heldCount(), 1, zoravi::test::HangGuardMs);
        files.cancel();
        // wait() needs a signal emitted after this point, so the cancel has to be reported through
        // the event loop and not inside cancel().
        QVERIFY(finished.wait(zoravi::test::HangGuardMs));
        QCOMPARE(finished.first().first().value<FileResult>().error, QString::fromUtf8("已停止本地操作"));
        server.releaseHeld();
        QTest::qWait(100);
        QCOMPARE(finished.size(), 1);
        // The released answer confirms the first piece; a second entry here would mean that the
        // cancelled upload had carried on from it.
        QCOMPARE(resource.pieces.size(), 1);
    }

    // The real service: one run whose connection is cut after the service took a piece, then a second run with a
    // new ticket that starts where the service stands and leaves a job the service verified.
    void cutMidUploadResumesAtTheServiceOffset()
    {
        test::CloudService cloud;
        QString error;
        QVERIFY2(cloud.start(&error), qPrintable(error));
        QTemporaryDir dir;
        // 3150728 bytes: three full pieces of 1 MiB and a last one of 5000, which start at 0,
        // 1048576, 2097152 and 3145728.
        const QByteArray bytes = test::patternBytes(3 * 1048576 + 5000, 9);
        const QString path = test::writtenFile(dir.filePath("样布.tif"), bytes);
        const QJsonObject job = cloud.call("POST", "jobs",
                                           { { "request_id", QString(32, u'7') },
                                             { "action", "separation" },
                                             { "params", QJsonObject { { "mode", "auto" } } },
                                             { "input", test::factsOf("样布.tif", bytes) } });
        const QString id = job.value("id").toString();
        QVERIFY(!id.isEmpty());

        // A relay in front of the service that cuts the client's connection after the second piece arrived.
        test::LoopbackHttpServer relay;
        QVERIFY(relay.listen());
        // Start offsets of the PATCH requests in order of arrival. Its length also triggers the
        // cut, so it has to be cleared before a run is counted afresh.
        QList<QByteArray> patchOffsets;
        // The handler reads this by reference, so the test can switch the cut off later without
        // installing a new handler.
        int cutAfter = 2;
        QNetworkAccessManager manager;
        relay.setHandler([&](const HttpRequest& request) {
            QNetworkRequest forward(QUrl(cloud.origin() + QString::fromLatin1(request.target)));
            // Passes on the headers that carry the upload's meaning; the remaining ones are left
            // to Qt for the new connection.
            for (const char* name : { "authorization", "upload-offset", "content-type" })
                if (request.headers.contains(name))
                    forward.setRawHeader(name, request.headers.value(name));
            QNetworkReply* reply = manager.sendCustomRequest(forward, request.method, request.body);
            // The handler has to return its answer directly, so it waits for the service in a
            // nested event loop. The isFinished() test matters because a signal emitted earlier
            // would never end that loop.
            QEventLoop loop;
            QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
            if (!reply->isFinished())
                loop.exec();
            HttpResponse response;
            // toInt() gives 0 when the service sent no status at all.
            response.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            response.body = request.method == "HEAD" ? QByteArray() : reply->readAll();
            for (const QByteArray& name : { QByteArray("Upload-Offset"), QByteArray("Upload-Complete") })
                if (reply->hasRawHeader(name))
                    response.headers.append({ name, reply->rawHeader(name) });
            reply->deleteLater();
            // Runs after the service has answered, so the cut loses the answer and not the piece.
            // After the second PATCH the service holds 2097152 bytes, while the client has had
            // only the first piece confirmed.
            if (request.method == "PATCH") {
                patchOffsets.append(request.headers.value("upload-offset"));
                if (patchOffsets.size() == cutAfter)
                    return HttpResponse::dropped();
            }
            return response;
        });
        // Changes the port alone, which keeps the path and credential that the service issued. The
        // ticket is taken by value, so the caller's copy still points at the service.
        const auto viaRelay = [&](QJsonObject ticket) {
            QUrl url(ticket.value("url").toString());
            url.setPort(relay.port());
            ticket.insert("url", url.toString());
            return ticket;
        };

        Files files;
        const QJsonObject firstTicket = cloud.call("POST", "jobs/" + id + "/upload-ticket");
        const auto cut = test::runToResult(files, [&] { files.upload(path, viaRelay(firstTicket)); });
        QVERIFY(cut);
        // Qt sends a request again once when a kept-alive connection closes before any answer; the service then
        // holds the piece already and refuses the copy with 409.
        QVERIFY2(cut->error == QString::fromUtf8("文件连接中断（0），请在原任务继续操作")
                     || cut->error == QString::fromUtf8("文件连接中断（409），请在原任务继续操作"),
                 qPrintable(cut->error));
        // Looks at the first two offsets only, because a repeated request may add a third, again
        // 1048576. That one is not cut, as the count is then 3, and its 409 gets through to the
        // client.
        QCOMPARE(patchOffsets.mid(0, 2), (QList<QByteArray> { "0", "1048576" }));
        int status = 0;
        cloud.call("POST", "jobs/" + id + "/submit", {}, &status);
        QCOMPARE(status, 409);  // not all there yet

        // A list size is never -1, so the relay now passes everything on.
        cutAfter = -1;
        patchOffsets.clear();
        const QJsonObject secondTicket = cloud.call("POST", "jobs/" + id + "/upload-ticket");
        // A fresh credential for the same job: progress belongs to the job's file at the service,
        // not to the ticket.
        QVERIFY(secondTicket.value("ticket") != firstTicket.value("ticket"));
        // Two pieces are left: a full one from 2097152 and the last 5000 bytes from 3145728.
        // Offset 0 or 1048576 in the list would mean that bytes already held were sent again.
        const auto resumed = test::runToResult(files, [&] { files.upload(path, viaRelay(secondTicket)); });
        QVERIFY(resumed);
        QCOMPARE(resumed->error, QString());
        // The service kept the piece whose answer was lost, so the second run starts after it.
        QCOMPARE(patchOffsets, (QList<QByteArray> { "2097152", "3145728" }));
        // The same call that gave 409 after the cut now succeeds, which shows that the service
        // accepts the file joined from both runs.
        const QJsonObject submitted = cloud.call("POST", "jobs/" + id + "/submit", {}, &status);
        QCOMPARE(status, 200);
        QCOMPARE(submitted.value("id").toString(), id);
    }
};

ZORAVI_TEST_GUILESS_MAIN(TestResumableUpload)
#include "tst_resumable_upload.moc"
