// The WeChat QR sign-in flow against two loopback TLS stand-ins (the QR host and the long-poll host) whose CA is
// made in the test and trusted only through the flow's own TLS settings: the sign-in URL checks, page -> QR id ->
// image -> long polls, the "last" values, reconnects, expiry, stop, and the request headers.
#include "account/wechat_flow.h"
#include "support/image_bytes.h"
#include "response_column.h"
#include "support/loopback_http_server.h"
#include "support/test_certificates.h"
#include "support/test_main.h"

#include <QImage>
#include <QTest>
#include <QUrlQuery>

#include <algorithm>
#include <memory>

using zoravi::account::WechatEndpoints;
using zoravi::account::WechatFlow;
using zoravi::account::WechatTimings;
using zoravi::test::encodedImage;
using zoravi::test::HttpRequest;
using zoravi::test::HttpResponse;
using zoravi::test::LoopbackHttpServer;
using zoravi::test::TestCertificates;

namespace {

// 35 characters: the prefix and 32 hex digits. rejectsSignInUrls() cuts it to 31 to get a state
// that is too short.
const QString State = QStringLiteral("zv_0123456789abcdef0123456789abcdef");
// 13 characters with digits, both letter cases, a dash and an underscore, so the tests using it
// also cover the two characters that are not letters or digits.
const QString QrId = QStringLiteral("071aBcD-_eFgH");
// This and the texts below are compared word for word with what the flow emits, so a change of
// wording in the flow has to be repeated here.
const QString SignInRejectedText = QStringLiteral("微信登录地址校验失败，请使用密码登录。");
const QString WechatConnectionText = QStringLiteral("微信连接失败，请刷新二维码或使用密码登录。");
const QString ReconnectingText = QStringLiteral("正在重新连接微信…");
const QString ScanText = QStringLiteral("使用微信扫一扫，确认后即可登录");
const QString ScannedText = QStringLiteral("已扫码，请在手机微信上确认登录");
const QString UnexpectedText = QStringLiteral("微信返回状态异常，请刷新后重试。");
const QString ImageInvalidText = QStringLiteral("二维码图片无效，请重试。");

// Builds a picture that decodes as a PNG but carries no real QR code; the tests look at its size
// and format, not at its content.
QByteArray qrPng(int width = 64, int height = 64)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::white);
    // Rows are 8 pixels apart and every second one is shifted by 8: y = 0 starts at x = 0, y = 8
    // at x = 8, y = 16 at x = 0 again.
    for (int y = 0; y < height; y += 8)
        for (int x = (y / 8) % 2 * 8; x < width; x += 16)
            image.setPixel(x, y, qRgb(0, 0, 0));
    return encodedImage(image, "PNG");
}

// The src attribute is opened here but not closed: the tail has to bring its own quote. That lets
// findsTheQrId() choose which character follows the id.
QByteArray pageWith(const QString& tail)
{
    return "<html><body><div class=\"wrp\"><img class=\"qrcode lightBorder\" src=\"" + tail.toUtf8()
        + "/></div></body></html>";
}

HttpResponse body(const QByteArray& content, const QByteArray& type = "text/html")
{
    // json() supplies the status and the content; its content type is then replaced.
    HttpResponse response = HttpResponse::json(200, content);
    response.contentType = type;
    return response;
}

HttpResponse pollAnswer(const QByteArray& script)
{
    return body(script, "application/javascript");
}

// Every signal of one flow, in order.
struct Recorder {
    // All signals go into one list under the prefixes "status:", "authorized:" and "failed:" or as
    // plain "image", so a test can compare the order across different signals.
    QStringList events;
    QList<QImage> images;

    // The lambdas keep this recorder's address, so it has to stay where it was built; a copy would
    // not receive further events. Connect it before start(), because a rejected address is
    // reported during that call.
    explicit Recorder(WechatFlow& flow)
    {
        QObject::connect(&flow, &WechatFlow::statusChanged, &flow, [this](const QString& t) { events << "status:" + t; });
        QObject::connect(&flow, &WechatFlow::imageReady, &flow, [this](const QImage& image) {
            images << image;
            events << QStringLiteral("image");
        });
        QObject::connect(&flow, &WechatFlow::authorized, &flow, [this](const QString& c) { events << "authorized:" + c; });
        QObject::connect(&flow, &WechatFlow::failed, &flow, [this](const QString& t) { events << "failed:" + t; });
    }

    int count(const QString& event) const { return int(events.count(event)); }
    // With no events the index is -1, for which value() returns an empty string instead of
    // asserting.
    QString last() const { return events.value(events.size() - 1); }
    // True once the flow has reported failure or authorization. Tests wait on this and then check
    // the exact event, so a wrong ending shows up as a mismatch and not as a timeout.
    bool ended() const
    {
        return std::any_of(events.cbegin(), events.cend(), [](const QString& e) {
            return e.startsWith(QLatin1String("failed:")) || e.startsWith(QLatin1String("authorized:"));
        });
    }
};

}  // namespace

// Qt Test runs init() and cleanup() around every test function and every data row, so each row
// gets new servers, empty request lists and default timings. The flow under test is a local
// variable in each function and is therefore gone before cleanup() destroys the servers it talks
// to.
class TestWechatFlow : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // One set of certificates serves the whole run. If it cannot be made, the failed check
        // below keeps Qt Test from running the other functions.
        m_certificates = zoravi::test::makeTestCertificates();
        QVERIFY(!m_certificates.isNull());
    }

    void init()
    {
        m_qr = std::make_unique<LoopbackHttpServer>();
        m_poll = std::make_unique<LoopbackHttpServer>();
        QVERIFY(m_qr->listenTls(m_certificates));
        QVERIFY(m_poll->listenTls(m_certificates));
        // The default routes make the page and the image succeed. A test that needs another answer
        // registers the same path again before it starts its flow.
        m_qr->route("GET", "/connect/qrconnect", body(pageWith("/connect/qrcode/" + QrId + "\"")));
        m_qr->route("GET", "/connect/qrcode/" + QrId.toUtf8(), body(qrPng(), "image/png"));
        m_pollAnswers.clear();
        // Answers are handed out in list order, one per poll. Once the list is empty a poll is
        // left open without an answer, which keeps a flow waiting quietly; several tests depend on
        // that to look at a flow in the middle of a poll.
        m_poll->setHandler([this](const HttpRequest&) {
            if (!m_pollAnswers.isEmpty())
                return m_pollAnswers.takeFirst();
            HttpResponse silent;
            silent.neverAnswer = true;
            return silent;
        });
        // Set again for each row, so a test may change a single value. It has to do so before it
        // constructs its flow, which is given the timings there.
        m_timings = WechatTimings { 5000, 5000, zoravi::test::HangGuardMs, 20, 30 };
    }

    void cleanup()
    {
        m_qr.reset();
        m_poll.reset();
    }

    void signsInThroughPageImageAndPolls()
    {
        // The third answer has spaces around the equals signs, a line break and double quotes,
        // unlike the first two, so both ways of writing the script must be understood.
        m_pollAnswers = { pollAnswer("window.wx_errcode=408;window.wx_code='';"),
                          pollAnswer("window.wx_errcode=404;window.wx_code='';"),
                          pollAnswer("window.wx_errcode = 405 ;\nwindow.wx_code = \"0a1B2c3D_-4e5F\" ;") };
        WechatFlow flow(nullptr, endpoints(), m_timings);
        Recorder recorder(flow);
        flow.start(signInUrl(), State);
        QTRY_VERIFY(recorder.ended());
        // ScanText comes twice: once after the image and once after the 408. The 404 then gives
        // ScannedText, and the 405 gives the authorization with the code taken from the script.
        QCOMPARE(recorder.events,
                 (QStringList { QStringLiteral("status:正在准备微信二维码…"), QStringLiteral("image"), "status:" + ScanText,
                                "status:" + ScanText, "status:" + ScannedText,
                                QStringLiteral("authorized:0a1B2c3D_-4e5F") }));
        QCOMPARE(recorder.images.first().size(), QSize(64, 64));

        // Page, then image, with the flow's headers; the Referer is the page without its fragment.
        const QList<HttpRequest>& qr = m_qr->requests();
        QCOMPARE(qr.size(), 2);
        const QUrl page = signInUrl().adjusted(QUrl::RemoveFragment);
        // The target is the path with its query, so this also shows that the query reaches the
        // server unchanged.
        QCOMPARE(qr[0].target, page.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority));
        QCOMPARE(qr[1].target, "/connect/qrcode/" + QrId.toUtf8());
        for (const HttpRequest& request : qr) {
            QCOMPARE(request.headers.value("user-agent"), QByteArray("Mozilla/5.0 KorvexZoravi/0.1"));
            QCOMPARE(request.headers.value("referer"), page.toEncoded());
            QCOMPARE(request.headers.value("cache-control"), QByteArray("no-store"));
            QVERIFY(!request.headers.value("referer").contains('#'));
        }
        // "last" follows the previous answer: none at first, none after 408, 404 after 404.
        const QList<HttpRequest>& polls = m_poll->requests();
        QCOMPARE(polls.size(), 3);
        const QStringList lasts { polls[0].query.queryItemValue("last"), polls[1].query.queryItemValue("last"),
                                  polls[2].query.queryItemValue("last") };
        QCOMPARE(lasts, (QStringList { QString(), QString(), QStringLiteral("404") }));
        for (const HttpRequest& poll : polls) {
            QCOMPARE(poll.path, QByteArray("/connect/l/qrconnect"));
            QCOMPARE(poll.query.queryItemValue("uuid"), QrId);
            // queryItemValue() returns an empty string both for a missing item and for an empty
            // one. This check rules out a "last" that is sent without a value.
            QCOMPARE(poll.query.hasQueryItem("last"), !poll.query.queryItemValue("last").isEmpty());
        }
        // After authorization the QR code's lifetime no longer runs out.
        QVERIFY(!flow.expiryPendingForTesting());
    }

    // Each row changes one query item of an address that is otherwise accepted, so the rejection
    // can be traced to that item.
    void rejectsSignInUrls_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("value");  // null: remove the item
        QTest::addColumn<QString>("state");
        QTest::newRow("other state") << "state" << State + "x" << State;
        // The address and the expected state hold the same shortened text, so a plain comparison
        // would pass; the rejection has to come from the length.
        QTest::newRow("state of 31 characters") << "state" << State.left(31) << State.left(31);
        QTest::newRow("no state") << "state" << QString() << State;
        QTest::newRow("other scope") << "scope" << "snsapi_userinfo" << State;
        QTest::newRow("other response type") << "response_type" << "token" << State;
        // Empty but not null, so the item stays in the query without a value, unlike "no state",
        // where it is removed.
        QTest::newRow("empty appid") << "appid" << "" << State;
        // resolved() keeps the scheme and host of the real callback and swaps the path, so
        // checking the host alone would not catch this row.
        QTest::newRow("redirect to another path") << "redirect_uri"
                                                  << zoravi::account::wechatCallbackUrl().resolved(QUrl("/evil")).toString()
                                                  << State;
        QTest::newRow("redirect to another host") << "redirect_uri" << "https://attacker.example/login/wechat/callback"
                                                  << State;
    }

    void rejectsSignInUrls()
    {
        QFETCH(QString, name);
        QFETCH(QString, value);
        QFETCH(QString, state);
        QUrl url = signInUrl();
        QUrlQuery query(url);
        query.removeAllQueryItems(name);
        if (!value.isNull())
            query.addQueryItem(name, QString::fromLatin1(QUrl::toPercentEncoding(value)));
        url.setQuery(query);
        expectRejected(url, state);
    }

    // Here the query is the valid one in every row and the part in front of it is wrong.
    void rejectsSignInAddresses_data()
    {
        QTest::addColumn<QString>("address");  // %1: the QR host's port, %2: the long-poll host's
        QTest::newRow("plain http") << "http://127.0.0.1:%1/connect/qrconnect";
        // The name may lead to the same server, but it is not the host given in the endpoints.
        QTest::newRow("other host") << "https://localhost:%1/connect/qrconnect";
        QTest::newRow("other port") << "https://127.0.0.1:1/connect/qrconnect";
        QTest::newRow("user info") << "https://u:p@127.0.0.1:%1/connect/qrconnect";
        // Differs from the accepted path by the trailing slash alone.
        QTest::newRow("other path") << "https://127.0.0.1:%1/connect/qrconnect/";
        QTest::newRow("image path") << "https://127.0.0.1:%1/connect/qrcode/" + QrId;
        // The scheme, host and path are right, but the port belongs to the flow's other server:
        // being a known endpoint is not enough.
        QTest::newRow("long-poll host") << "https://127.0.0.1:%2/connect/qrconnect";
    }

    void rejectsSignInAddresses()
    {
        QFETCH(QString, address);
        // replace() fills each marker by its name. Chained arg() calls would fill the lowest
        // marker present first, so the last row, which has only %2, would get the QR host's port
        // and no longer test anything. The copy is needed because replace() edits in place.
        QUrl url(QString(address).replace("%1", QString::number(m_qr->port())).replace("%2", QString::number(m_poll->port())));
        url.setQuery(QUrlQuery(signInUrl()));
        expectRejected(url, State);
    }

    // The length limits are tested from both sides: 8 characters are accepted, 7 and 129 are not.
    // The other rows vary the character after the id.
    void findsTheQrId_data()
    {
        QTest::addColumn<QString>("tail");
        QTest::addColumn<QString>("id");  // empty: none found
        QTest::newRow("double quote") << "/connect/qrcode/" + QrId + "\"" << QrId;
        QTest::newRow("single quote") << "/connect/qrcode/" + QrId + "'" << QrId;
        QTest::newRow("question mark") << "/connect/qrcode/" + QrId + "?t=1\"" << QrId;
        QTest::newRow("hash") << "/connect/qrcode/" + QrId + "#x\"" << QrId;
        QTest::newRow("space") << "/connect/qrcode/" + QrId + " \"" << QrId;
        QTest::newRow("eight characters") << "/connect/qrcode/abcdefgh\"" << "abcdefgh";
        QTest::newRow("seven characters") << "/connect/qrcode/abcdefg\"" << QString();
        QTest::newRow("129 characters") << "/connect/qrcode/" + QString(129, 'a') + "\"" << QString();
        // The id itself is valid, but a slash follows it, and that is not one of the accepted
        // endings.
        QTest::newRow("no terminator") << "/connect/qrcode/" + QrId + "/x" << QString();
        // The dot is not an id character and does not end an id either, so the three letters
        // before it must not be taken as one.
        QTest::newRow("dot in the id") << "/connect/qrcode/abc.defghij\"" << QString();
    }

    void findsTheQrId()
    {
        QFETCH(QString, tail);
        QFETCH(QString, id);
        m_qr->route("GET", "/connect/qrconnect", body(pageWith(tail)));
        // For rows without an id this registers a path that is not requested; the count of one
        // request below confirms it.
        m_qr->route("GET", "/connect/qrcode/" + id.toUtf8(), body(qrPng(), "image/png"));
        WechatFlow flow(nullptr, endpoints(), m_timings);
        Recorder recorder(flow);
        flow.start(signInUrl(), State);
        if (id.isEmpty()) {
            QTRY_VERIFY(recorder.ended());
            QCOMPARE(recorder.last(), QStringLiteral("failed:暂时无法加载二维码，请刷新或使用密码登录。"));
            QCOMPARE(m_qr->requests().size(), 1);
            return;
        }
        // A first poll means that the id was found and the image was accepted. No answers are
        // queued, so the poll stays open and the flow must not have ended at the check below.
        QTRY_VERIFY(m_poll->requests().size() == 1);
        QCOMPARE(m_qr->requests().last().path, "/connect/qrcode/" + id.toUtf8());
        QCOMPARE(m_poll->requests().first().query.queryItemValue("uuid"), id);
        QVERIFY(!recorder.ended());
        flow.stop();
    }

    void checksTheImage_data()
    {
        QTest::addColumn<QByteArray>("image");
        QTest::addColumn<QString>("outcome");  // "image" or the failure text
        // 2048 pixels per side is the largest accepted size. The two images that are too large
        // have 2049 x 16 = 32784 pixels against 4194304 in this square, so they can fail only on a
        // side length, not on the area.
        QImage square(2048, 2048, QImage::Format_RGB32);
        square.fill(Qt::white);
        QImage wide(2049, 16, QImage::Format_RGB32);
        wide.fill(Qt::white);
        QImage tall(16, 2049, QImage::Format_RGB32);
        tall.fill(Qt::white);
        const QByteArray png = qrPng();
        QTest::newRow("2048 square") << encodedImage(square, "PNG") << "image";
        // checksTheImage() serves every row as image/png, so this row passes and the BMP row fails
        // because of the bytes, not the declared type.
        QTest::newRow("JPEG") << encodedImage(QImage::fromData(png).convertToFormat(QImage::Format_RGB32), "JPEG") << "image";
        QTest::newRow("2049 wide") << encodedImage(wide, "PNG") << ImageInvalidText;
        QTest::newRow("2049 tall") << encodedImage(tall, "PNG") << ImageInvalidText;
        QTest::newRow("BMP") << encodedImage(QImage::fromData(png), "BMP") << ImageInvalidText;
        QTest::newRow("not an image") << QByteArray("<html>error</html>") << ImageInvalidText;
        // The file starts as a PNG but its data ends early. This is reported as a loading failure,
        // with a different text from the one for an image that is not acceptable.
        QTest::newRow("PNG cut short") << png.left(png.size() / 2) << QStringLiteral("二维码加载失败，请重试。");
    }

    void checksTheImage()
    {
        QFETCH(QByteArray, image);
        QFETCH(QString, outcome);
        // An encoder that produced nothing would give an empty body, and the rows that expect a
        // failure could then pass for the wrong reason.
        QVERIFY(!image.isEmpty());
        m_qr->route("GET", "/connect/qrcode/" + QrId.toUtf8(), body(image, "image/png"));
        WechatFlow flow(nullptr, endpoints(), m_timings);
        Recorder recorder(flow);
        flow.start(signInUrl(), State);
        if (outcome == QLatin1String("image")) {
            // The image has to be announced and polling has to begin. The poll gets no answer, so
            // the flow is stopped by hand.
            QTRY_COMPARE(recorder.images.size(), 1);
            QTRY_COMPARE(m_poll->requests().size(), 1);
            flow.stop();
            return;
        }
        QTRY_VERIFY(recorder.ended());
        QCOMPARE(recorder.last(), "failed:" + outcome);
        QCOMPARE(recorder.images.size(), 0);
        // No poll may be made for a code the user was never shown.
        QCOMPARE(m_poll->requests().size(), 0);
    }

    // Each row replaces one of the two default routes. Unlike a failed poll, a failed page or
    // image request ends the flow without a reconnect.
    void pageAndImageFailuresAreFinal_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<HttpResponse>("answer");
        QTest::newRow("page redirected") << QByteArray("/connect/qrconnect")
                                         << HttpResponse::redirect(302, "https://127.0.0.1:1/connect/qrconnect");
        QTest::newRow("page 500") << QByteArray("/connect/qrconnect") << HttpResponse::json(500, "busy");
        QTest::newRow("page dropped") << QByteArray("/connect/qrconnect") << HttpResponse::dropped();
        // The valid id stands at the front and the padding alone fills the limit, so the page
        // exceeds it by the length of its markup. A flow that ignored the size would find the id
        // and go on.
        QTest::newRow("page over 512 KiB") << QByteArray("/connect/qrconnect")
                                           << body(pageWith("/connect/qrcode/" + QrId + "\"")
                                                   + QByteArray(WechatFlow::MaxPageBytes, ' '));
        QTest::newRow("image 404") << "/connect/qrcode/" + QrId.toUtf8() << HttpResponse::json(404, "");
    }

    void pageAndImageFailuresAreFinal()
    {
        QFETCH(QByteArray, path);
        QFETCH(HttpResponse, answer);
        m_qr->route("GET", path, answer);
        WechatFlow flow(nullptr, endpoints(), m_timings);
        Recorder recorder(flow);
        flow.start(signInUrl(), State);
        QTRY_VERIFY(recorder.ended());
        QCOMPARE(recorder.last(), "failed:" + WechatConnectionText);
        QCOMPARE(recorder.count("status:" + ReconnectingText), 0);
        // Leaves time for a retry to reach the server before the requests are counted.
        QTest::qWait(100);
        // Never retried, never redirected.
        if (!answer.dropConnection)  // the network layer itself may reopen a connection dropped before any answer
            QCOMPARE(m_qr->requestsTo(path).size(), 1);
        // One request in the row where the image itself fails, none in the rows where the page
        // fails.
        QCOMPARE(m_qr->requestsTo("/connect/qrcode/" + QrId.toUtf8()).size(), path.startsWith("/connect/qrcode/") ? 1 : 0);
        QCOMPARE(m_poll->requests().size(), 0);
    }

    void reconnectsThreeTimesInARow()
    {
        // A dropped connection, a 502 and an over-long wait each count; a good answer in between resets the count.
        HttpResponse slow = pollAnswer("window.wx_errcode=408;");
        // Three times the poll timeout set below, so the flow gives up before this otherwise good
        // answer arrives.
        slow.delayMs = 3000;
        m_timings.pollTimeoutMs = 1000;
        // The failures in a row count 1, 2, 3 for the 502, the timeout and the 503. The 408 sets
        // the count back to 0; then 502, 500 and 504 count 1, 2, 3 again, and the last 502 is one
        // too many. That makes 3 + 3 = 6 reconnect texts and 8 polls.
        m_pollAnswers = { HttpResponse::json(502, ""), slow, HttpResponse::json(503, ""),
                          pollAnswer("window.wx_errcode=408;"), HttpResponse::json(502, ""),
                          HttpResponse::json(500, ""), HttpResponse::json(504, ""), HttpResponse::json(502, "") };
        WechatFlow flow(nullptr, endpoints(), m_timings);
        Recorder recorder(flow);
        flow.start(signInUrl(), State);
        QTRY_VERIFY(recorder.ended());
        QCOMPARE(recorder.last(), "failed:" + WechatConnectionText);
        QCOMPARE(recorder.count("status:" + ReconnectingText), 6);
        QCOMPARE(m_poll->requests().size(), 8);
        // Reconnects start over without "last".
        for (const HttpRequest& poll : m_poll->requests())
            QVERIFY(!poll.query.hasQueryItem("last"));
    }

    // The reconnect texts are counted here and not the requests, because the network layer may
    // repeat a dropped request by itself.
    void droppedPollsFailAfterThreeReconnects()
    {
        m_poll->setHandler([](const HttpRequest&) { return HttpResponse::dropped(); });
        WechatFlow flow(nullptr, endpoints(), m_timings);
        Recorder recorder(flow);
        flow.start(signInUrl(), State);
        QTRY_VERIFY(recorder.ended());
        QCOMPARE(recorder.count("status:" + ReconnectingText), 3);
        QCOMPARE(recorder.last(), "failed:" + WechatConnectionText);
    }

    void pollAnswersThatEndTheFlow_data()
    {
        QTest::addColumn<HttpResponse>("answer");
        QTest::addColumn<QString>("text");
        const QString cancelled = QStringLiteral("二维码已失效或授权已取消，请刷新后重试。");
        // These are statuses of the HTTP response, which end the flow at once where a 5xx would
        // lead to a reconnect. They are unrelated to a wx_errcode of 403 or 404 inside a script
        // answered with 200.
        QTest::newRow("HTTP 403") << HttpResponse::json(403, "") << WechatConnectionText;
        QTest::newRow("HTTP 404") << HttpResponse::json(404, "") << WechatConnectionText;
        QTest::newRow("expired") << pollAnswer("window.wx_errcode=402;window.wx_code='';") << cancelled;
        QTest::newRow("cancelled") << pollAnswer("window.wx_errcode=403;window.wx_code='';") << cancelled;
        QTest::newRow("405 without code") << pollAnswer("window.wx_errcode=405;window.wx_code='';") << UnexpectedText;
        QTest::newRow("405 with a short code") << pollAnswer("window.wx_errcode=405;window.wx_code='abc';")
                                               << UnexpectedText;
        QTest::newRow("405 code without quotes") << pollAnswer("window.wx_errcode=405;window.wx_code=abcdefghij;")
                                                 << UnexpectedText;
        QTest::newRow("code without status") << pollAnswer("window.wx_code='abcdefghij';") << UnexpectedText;
        // The number stands in the script of a 200 answer, so it is an unknown status and not a
        // server error; no reconnect follows.
        QTest::newRow("unknown status") << pollAnswer("window.wx_errcode=500;") << UnexpectedText;
        // Begins with the valid 408, so reading just the first three digits would wrongly accept
        // it.
        QTest::newRow("four digits") << pollAnswer("window.wx_errcode=4080;") << UnexpectedText;
        // A valid 408 made too long by padding: the script's 22 bytes come on top of the full
        // limit. Without the size check the flow would simply poll again.
        QTest::newRow("over 8 KiB") << pollAnswer("window.wx_errcode=408;" + QByteArray(WechatFlow::MaxPollBytes, ' '))
                                    << WechatConnectionText;
    }

    void pollAnswersThatEndTheFlow()
    {
        QFETCH(HttpResponse, answer);
        QFETCH(QString, text);
        m_pollAnswers = { answer };
        WechatFlow flow(nullptr, endpoints(), m_timings);
        Recorder recorder(flow);
        flow.start(signInUrl(), State);
        QTRY_VERIFY(recorder.ended());
        QCOMPARE(recorder.last(), "failed:" + text);
        QCOMPARE(recorder.count("status:" + ReconnectingText), 0);
        // The ending is reported exactly once, and the count below shows that no further poll
        // follows it.
        QCOMPARE(recorder.count("failed:" + text), 1);
        QCOMPARE(m_poll->requests().size(), 1);
    }

    void expiresWhileAPollRuns()
    {
        WechatFlow flow(nullptr, endpoints(), m_timings);
        Recorder recorder(flow);
        flow.start(signInUrl(), State);
        QTRY_COMPARE_WITH_TIMEOUT(m_poll->requests().size(), 1, zoravi::test::HangGuardMs);
        QVERIFY(flow.expiryPendingForTesting());
        // Triggers the expiry by hand instead of waiting for the code's lifetime. The result is
        // checked directly afterwards without a wait, so the failure has to be emitted within this
        // call.
        flow.expireForTesting();
        QVERIFY(recorder.ended());
        QCOMPARE(recorder.last(), QStringLiteral("failed:二维码已过期，请刷新后扫码。"));
        QCOMPARE(m_poll->requests().size(), 1);
        // The held poll was aborted with the flow: answering it now changes nothing.
        m_pollAnswers = { pollAnswer("window.wx_errcode=405;window.wx_code='abcdefghij';") };
        // A new poll during this wait would receive the 405 queued above and add an authorized
        // event, so the count of four events also shows that polling has ended.
        QTest::qWait(200);
        QCOMPARE(recorder.count("failed:二维码已过期，请刷新后扫码。"), 1);
        QCOMPARE(recorder.events.size(), 4);  // preparing, image, scan text, expired
    }

    void stopSilencesEverythingStarted()
    {
        HttpResponse heldPoll = pollAnswer("window.wx_errcode=405;window.wx_code='abcdefghij';");
        // The server keeps this answer back until releaseHeld(), so the test decides that the
        // authorization arrives after stop().
        heldPoll.hold = true;
        m_pollAnswers = { heldPoll };
        WechatFlow flow(nullptr, endpoints(), m_timings);
        Recorder recorder(flow);
        flow.start(signInUrl(), State);
        // Waits until the request has reached the server and its answer is held; stopping earlier
        // would leave nothing to release.
        QTRY_COMPARE(m_poll->heldCount(), 1);
        QVERIFY(flow.expiryPendingForTesting());
        flow.stop();
        // The code's lifetime ends with the flow, so no expiry can follow.
        QVERIFY(!flow.expiryPendingForTesting());
        const int events = int(recorder.events.size());
        // Sends the authorization to a flow that has already stopped. Were the answer still
        // handled, it would add an event to the number noted above.
        m_poll->releaseHeld();
        QTest::qWait(200);
        QCOMPARE(recorder.events.size(), events);

        // A delayed poll of an earlier start does nothing after a new start.
        m_pollAnswers = { pollAnswer("window.wx_errcode=408;") };
        // Long enough that the poll due after the 408 is still waiting when start() is called
        // again. The wait of 1700 ms below outlasts it, so a timer left over from the first start
        // would show as an extra poll.
        m_timings.pollIntervalMs = 1500;
        WechatFlow second(nullptr, endpoints(), m_timings);
        Recorder secondRecorder(second);
        second.start(signInUrl(), State);
        QTRY_COMPARE(secondRecorder.count("status:" + ScanText), 2);  // after the image, then after the 408
        // Includes the first flow's poll, since both flows use the same server; what matters is
        // that the number stays the same.
        const int pollsBefore = int(m_poll->requests().size());
        second.start(QUrl("https://127.0.0.1:1/connect/qrconnect"), State);  // stops, then rejects
        QTest::qWait(1700);
        QCOMPARE(m_poll->requests().size(), pollsBefore);
        QCOMPARE(secondRecorder.last(), "failed:" + SignInRejectedText);
    }

    void destroyingTheFlowIsSilent()
    {
        // Declared outside the flow's block so that it still exists while the flow is destroyed
        // and during the wait afterwards. A Recorder declared after the flow would be destroyed
        // before it and could not watch this.
        int signals_ = 0;
        {
            WechatFlow flow(nullptr, endpoints(), m_timings);
            connect(&flow, &WechatFlow::failed, this, [&signals_] { ++signals_; });
            connect(&flow, &WechatFlow::authorized, this, [&signals_] { ++signals_; });
            flow.start(signInUrl(), State);
            // The flow is destroyed with a poll in progress, the moment at which an aborted
            // request could still be reported as a failure.
            QTRY_COMPARE(m_poll->requests().size(), 1);
        }
        QTest::qWait(100);
        QCOMPARE(signals_, 0);
    }

    void trustsOnlyItsOwnCertificateAuthority()
    {
        // A server whose certificate comes from another CA: the handshake fails and nothing is sent.
        const TestCertificates other = zoravi::test::makeTestCertificates(QStringLiteral("Another Test CA"));
        LoopbackHttpServer impostor;
        QVERIFY(impostor.listenTls(other));
        impostor.route("GET", "/connect/qrconnect", body(pageWith("/connect/qrcode/" + QrId + "\"")));
        WechatEndpoints endpoints = this->endpoints();
        // Only the QR origin is changed; the trusted CA is still the one made in initTestCase().
        endpoints.qrOrigin = impostor.baseUrl();
        WechatFlow flow(nullptr, endpoints, m_timings);
        Recorder recorder(flow);
        // The address uses the impostor's origin too. Otherwise the address check would reject it
        // and the handshake would not be tried.
        flow.start(signInUrl(impostor.baseUrl()), State);
        QTRY_VERIFY(recorder.ended());
        QCOMPARE(recorder.last(), "failed:" + WechatConnectionText);
        QCOMPARE(impostor.requests().size(), 0);

        // Production settings do not trust the test CA either.
        WechatEndpoints production = this->endpoints();
        // Replaces the settings from endpoints(), and with them the test CA. The servers and the
        // address stay valid, so the certificate is the one thing left to fail on.
        production.tls = QSslConfiguration::defaultConfiguration();
        WechatFlow strict(nullptr, production, m_timings);
        Recorder strictRecorder(strict);
        strict.start(signInUrl(), State);
        QTRY_VERIFY(strictRecorder.ended());
        QCOMPARE(strictRecorder.last(), "failed:" + WechatConnectionText);
        QCOMPARE(m_qr->requests().size(), 0);
    }

private:
    // Reads the servers' current addresses, so it can be called only between init() and cleanup().
    WechatEndpoints endpoints() const
    {
        WechatEndpoints endpoints;
        endpoints.qrOrigin = m_qr->baseUrl();
        endpoints.longPollOrigin = m_poll->baseUrl();
        endpoints.tls = QSslConfiguration::defaultConfiguration();
        // Replaces the CA list instead of adding to it, so the flow trusts the test CA and none of
        // the system's.
        endpoints.tls.setCaCertificates({ m_certificates.ca });
        return endpoints;
    }

    // The sign-in page address as the account API hands it out, fragment included.
    QUrl signInUrl(const QUrl& origin = {}) const
    {
        // Without an argument the address points to the test's own QR host;
        // trustsOnlyItsOwnCertificateAuthority() passes another server's origin.
        QUrl url = origin.isEmpty() ? m_qr->baseUrl() : origin;
        url.setPath(QStringLiteral("/connect/qrconnect"));
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("appid"), QStringLiteral("wx0123456789"));
        // QUrlQuery expects values that are already percent-encoded, so the callback address is
        // encoded first to keep its own delimiters from being read as part of this query.
        query.addQueryItem(QStringLiteral("redirect_uri"),
                           QString::fromLatin1(QUrl::toPercentEncoding(zoravi::account::wechatCallbackUrl().toString())));
        query.addQueryItem(QStringLiteral("response_type"), QStringLiteral("code"));
        query.addQueryItem(QStringLiteral("scope"), QStringLiteral("snsapi_login"));
        query.addQueryItem(QStringLiteral("state"), State);
        url.setQuery(query);
        // A fragment is not part of an HTTP request. It is included so that
        // signsInThroughPageImageAndPolls() can check that it is left out of the Referer as well.
        url.setFragment(QStringLiteral("wechat_redirect"));
        return url;
    }

    // The rejection has to be emitted inside start() and be the only event, without even the
    // preparing status. The short wait then gives a stray request time to arrive. A failed check
    // returns from this helper alone, so callers use it as their last step.
    void expectRejected(const QUrl& url, const QString& state)
    {
        WechatFlow flow(nullptr, endpoints(), m_timings);
        Recorder recorder(flow);
        flow.start(url, state);
        QCOMPARE(recorder.events, QStringList { "failed:" + SignInRejectedText });
        QTest::qWait(50);
        QCOMPARE(m_qr->requests().size(), 0);
        QCOMPARE(m_poll->requests().size(), 0);
    }

    TestCertificates m_certificates;
    std::unique_ptr<LoopbackHttpServer> m_qr;
    std::unique_ptr<LoopbackHttpServer> m_poll;
    // Filled by a test before its flow polls and emptied from the front by the handler set in
    // init().
    QList<HttpResponse> m_pollAnswers;
    WechatTimings m_timings;
};

// The class with Q_OBJECT is defined in this source file, so the generated moc code has to be
// included after it.
ZORAVI_TEST_GUILESS_MAIN(TestWechatFlow)
#include "tst_wechat_flow.moc"
