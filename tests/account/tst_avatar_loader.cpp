// The avatar loader against a scripted loopback server: the host policy, real PNG, JPEG and BMP answers, the size,
// pixel and time limits, redirects that are never followed, the generation rules of load and clear, the session
// that owns it, and the round picture drawn from it.
#include "account/avatar_loader.h"
#include "account/session.h"
#include "support/image_bytes.h"
#include "response_column.h"
#include "scripted_account.h"
#include "support/jpeg_writer.h"
#include "support/loopback_http_server.h"
#include "support/png_writer.h"
#include "support/temp_env.h"
#include "support/test_main.h"
#include "support/theme_settings.h"
#include "ui_theme/theme.h"

#include <QFile>
#include <QPainter>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace zoravi;
using account::AvatarHosts;
using account::AvatarLoader;
using test::encodedImage;
using test::HttpResponse;
using test::LoopbackHttpServer;

namespace {

const QUrl LoopbackBuild(QStringLiteral("http://127.0.0.1:47800"));
const QUrl PackagedBuild(QStringLiteral("https://api.example.com"));

// Waits end on what the loader or the session did; this only guards against a hang.
constexpr int hangGuardMs = zoravi::test::HangGuardMs;
// The loader's own limit where a test is not about it: far past any wait, so that load cannot decide an outcome.
constexpr int unreachedLimitMs = 10 * hangGuardMs;

AvatarHosts hostsFor(const QUrl& compiledIn, int timeoutMs = unreachedLimitMs)
{
    AvatarHosts hosts;
    hosts.compiledInService = compiledIn;
    hosts.timeoutMs = timeoutMs;
    return hosts;
}

// A smooth two-way ramp, the way photographs look to an encoder.
QImage continuousTone(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < width; ++x)
            line[x] = qRgb(x * 255 / qMax(1, width - 1), y * 255 / qMax(1, height - 1), 128);
    }
    return image;
}

// A PNG written by libpng, the way a server's image library would.
QByteArray libpngImage(int width, int height)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("a.png"));
    test::PngFixture fixture;
    fixture.width = width;
    fixture.height = height;
    if (!test::writePng(path, fixture).isEmpty())
        return {};
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

HttpResponse image(const QByteArray& bytes, const QByteArray& type = "image/png")
{
    HttpResponse response;
    response.contentType = type;
    response.body = bytes;
    return response;
}

// A valid PNG followed by padding up to size bytes: decoders stop at the image end, so only the cap can refuse it.
QByteArray paddedPng(qsizetype size)
{
    QByteArray bytes = encodedImage(continuousTone(16, 16), "PNG");
    bytes.append(QByteArray(size - bytes.size(), '\0'));
    return bytes;
}

// The colour a pixel gets from painting the theme colour texts over transparency, one after the other.
QColor composed(std::initializer_list<QString> layers)
{
    QImage pixel(1, 1, QImage::Format_ARGB32_Premultiplied);
    pixel.fill(Qt::transparent);
    QPainter painter(&pixel);
    for (const QString& layer : layers)
        painter.fillRect(0, 0, 1, 1, QColor::fromString(layer));
    painter.end();
    return pixel.pixelColor(0, 0);
}

bool near(const QColor& a, const QColor& b)
{
    return qAbs(a.red() - b.red()) <= 2 && qAbs(a.green() - b.green()) <= 2 && qAbs(a.blue() - b.blue()) <= 2
        && qAbs(a.alpha() - b.alpha()) <= 2;
}

// The smallest GIF there is: one white pixel.
const QByteArray TinyGif = QByteArray::fromHex("47494638396101000100800000ffffff00000021f90401000000002c0000000001"
                                               "0001000002024401003b");

}  // namespace

class AvatarLoaderTest : public QObject {
    Q_OBJECT

    test::ThemeSettingsScope theme { ui_theme::Dark };

private slots:
    void hostPolicy_data()
    {
        QTest::addColumn<QUrl>("compiledIn");
        QTest::addColumn<QUrl>("base");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");  // empty: refused

        const QUrl service = PackagedBuild;
        const QUrl local(QStringLiteral("http://127.0.0.1:5000"));
        QTest::newRow("empty") << PackagedBuild << service << "  " << "";
        QTest::newRow("service host") << PackagedBuild << service << " https://api.example.com/a.png "
                                      << "https://api.example.com/a.png";
        QTest::newRow("query kept") << PackagedBuild << service << "https://api.example.com/a.png?s=132"
                                    << "https://api.example.com/a.png?s=132";
        QTest::newRow("relative path") << PackagedBuild << service << "/media/7.png"
                                       << "https://api.example.com/media/7.png";
        QTest::newRow("user info") << PackagedBuild << service << "https://me@api.example.com/a.png" << "";
        QTest::newRow("fragment") << PackagedBuild << service << "https://api.example.com/a.png#x" << "";
        QTest::newRow("image host") << PackagedBuild << service << "https://images.korvexai.com/u/7.jpg"
                                    << "https://images.korvexai.com/u/7.jpg";
        QTest::newRow("cdn host port 443") << PackagedBuild << service << "https://cdn.korvexai.com:443/7.jpg"
                                           << "https://cdn.korvexai.com:443/7.jpg";
        QTest::newRow("maker host over http") << PackagedBuild << service << "http://images.korvexai.com/7.jpg" << "";
        QTest::newRow("maker host other port") << PackagedBuild << service << "https://cdn.korvexai.com:8443/7.jpg"
                                               << "";
        QTest::newRow("other host") << PackagedBuild << service << "https://evil.example/7.jpg" << "";
        QTest::newRow("listed host as prefix") << PackagedBuild << service
                                               << "https://images.korvexai.com.evil.example/7.jpg" << "";
        QTest::newRow("scheme-relative elsewhere") << PackagedBuild << service << "//evil.example/7.jpg" << "";
        QTest::newRow("wechat subdomain upgraded") << PackagedBuild << service << "http://wx.qlogo.cn/mmopen/x/132"
                                                   << "https://wx.qlogo.cn/mmopen/x/132";
        QTest::newRow("wechat domain port 80 upgraded") << PackagedBuild << service << "http://qlogo.cn:80/a"
                                                        << "https://qlogo.cn/a";
        QTest::newRow("wechat upper case host") << PackagedBuild << service << "https://THIRDWX.QLOGO.CN/a"
                                                << "https://thirdwx.qlogo.cn/a";
        QTest::newRow("wechat other port") << PackagedBuild << service << "http://wx.qlogo.cn:8080/a" << "";
        QTest::newRow("wechat look-alike") << PackagedBuild << service << "https://evilqlogo.cn/a" << "";
        QTest::newRow("ftp") << PackagedBuild << service << "ftp://images.korvexai.com/a" << "";

        // The loopback origin only in a build made for the local development service.
        QTest::newRow("loopback origin") << LoopbackBuild << local << "http://127.0.0.1:5000/api/avatars/7.png"
                                         << "http://127.0.0.1:5000/api/avatars/7.png";
        QTest::newRow("loopback relative") << LoopbackBuild << local << "/api/avatars/7.png"
                                           << "http://127.0.0.1:5000/api/avatars/7.png";
        QTest::newRow("loopback other port") << LoopbackBuild << local << "http://127.0.0.1:5001/a.png" << "";
        QTest::newRow("loopback by name") << LoopbackBuild << local << "http://localhost:5000/a.png" << "";
        QTest::newRow("loopback https") << LoopbackBuild << local << "https://127.0.0.1:5000/a.png" << "";
        QTest::newRow("loopback base, packaged build") << PackagedBuild << local << "/api/avatars/7.png" << "";
        QTest::newRow("loopback address, packaged build")
            << PackagedBuild << service << "http://127.0.0.1:47800/api/avatars/7.png" << "";
    }

    void hostPolicy()
    {
        QFETCH(QUrl, compiledIn);
        QFETCH(QUrl, base);
        QFETCH(QString, text);
        QFETCH(QString, expected);
        AvatarLoader loader(nullptr, base, hostsFor(compiledIn));
        QCOMPARE(loader.allowedUrl(text).toString(), expected);
    }

    void downloads_data()
    {
        QTest::addColumn<HttpResponse>("response");
        QTest::addColumn<QSize>("expected");  // invalid: the avatar stays empty

        QTest::newRow("png 64x32 scaled up") << image(encodedImage(continuousTone(64, 32), "PNG")) << QSize(128, 64);
        QTest::newRow("libpng 2048 wide") << image(libpngImage(2048, 16)) << QSize(128, 1);
        QTest::newRow("jpeg 1024x1024") << image(test::encodeJpeg(continuousTone(1024, 1024)), "image/jpeg")
                                        << QSize(128, 128);
        QTest::newRow("jpeg named png") << image(test::encodeJpeg(continuousTone(40, 80))) << QSize(64, 128);
        QTest::newRow("bmp") << image(encodedImage(continuousTone(64, 64), "BMP"), "image/bmp") << QSize();
        QTest::newRow("gif") << image(TinyGif, "image/gif") << QSize();
        QTest::newRow("webp") << image(encodedImage(continuousTone(64, 64), "WEBP"), "image/webp") << QSize();
        QTest::newRow("png 3000x100") << image(libpngImage(3000, 100)) << QSize();
        QTest::newRow("png 2049 high") << image(libpngImage(16, 2049)) << QSize();
        QTest::newRow("not an image") << image("<html>avatar</html>", "text/html") << QSize();
        QTest::newRow("truncated png") << image(encodedImage(continuousTone(64, 64), "PNG").left(60)) << QSize();

        HttpResponse missing = image(encodedImage(continuousTone(8, 8), "PNG"));
        missing.status = 404;
        QTest::newRow("status 404 with a picture") << missing << QSize();
        QTest::newRow("exactly 2 MiB") << image(paddedPng(AvatarLoader::MaxBytes)) << QSize(128, 128);
        QTest::newRow("one byte over 2 MiB") << image(paddedPng(AvatarLoader::MaxBytes + 1)) << QSize();
        HttpResponse chunked = image(paddedPng(3 * AvatarLoader::MaxBytes));
        chunked.chunkSize = 65536;
        QTest::newRow("over 2 MiB without a length") << chunked << QSize();
        HttpResponse cut = image(encodedImage(continuousTone(64, 64), "PNG"));
        cut.closeAfterBodyBytes = cut.body.size() / 2;
        QTest::newRow("connection cut") << cut << QSize();
        QTest::newRow("dropped") << HttpResponse::dropped() << QSize();
    }

    void downloads()
    {
        QFETCH(HttpResponse, response);
        QFETCH(QSize, expected);
        LoopbackHttpServer server;
        QVERIFY(server.listen());
        server.route("GET", "/avatar", response);
        AvatarLoader loader(nullptr, server.baseUrl(), hostsFor(LoopbackBuild));
        QSignalSpy changed(&loader, &AvatarLoader::changed);

        loader.load(QStringLiteral("/avatar"));
        QCOMPARE(changed.count(), 1);  // the clear before the download
        QTRY_VERIFY_WITH_TIMEOUT(!loader.isLoading(), hangGuardMs);
        QCOMPARE(loader.image().isNull() ? QSize() : loader.image().size(), expected);
        QCOMPARE(changed.count(), expected.isValid() ? 2 : 1);

        const test::HttpRequest request = server.requestsTo("/avatar").value(0);
        QCOMPARE(request.headers.value("accept"), QByteArray("image/png,image/jpeg"));
        QCOMPARE(request.headers.value("cache-control"), QByteArray("no-store"));
        QCOMPARE(request.headers.value("referer"), QByteArray("http://127.0.0.1:47800/"));
        QVERIFY(!request.headers.contains("authorization"));
    }

    // The refused formats are pictures Qt reads: the refusal is the loader's.
    void refusedFormatsAreRealPictures()
    {
        QVERIFY(!QImage::fromData(TinyGif).isNull());
        QVERIFY(!QImage::fromData(encodedImage(continuousTone(8, 8), "WEBP")).isNull());
        QVERIFY(!QImage::fromData(encodedImage(continuousTone(8, 8), "BMP")).isNull());
        QVERIFY(account::decodeAvatar(TinyGif).isNull());
    }

    // A redirect fails the download; its target is never asked.
    void redirectsAreNotFollowed()
    {
        LoopbackHttpServer server;
        QVERIFY(server.listen());
        server.route("GET", "/moved", HttpResponse::redirect(302, server.baseUrl().toEncoded() + "/target"));
        server.route("GET", "/target", image(encodedImage(continuousTone(64, 64), "PNG")));
        AvatarLoader loader(nullptr, server.baseUrl(), hostsFor(LoopbackBuild));
        loader.load(QStringLiteral("/moved"));
        QTRY_VERIFY_WITH_TIMEOUT(!loader.isLoading(), hangGuardMs);
        QVERIFY(loader.image().isNull());
        QTest::qWait(100);
        QCOMPARE(server.requestsTo("/target").size(), 0);
        QCOMPARE(server.requests().size(), 1);
    }

    // A server that answers too slowly, or never, is given up after the time limit; the same address is tried
    // again on the next load. The answers cannot complete before the limit on any machine: the slow one is held
    // until the test lets it go, the trickle would take most of an hour.
    void slowAndSilentServersTimeOut()
    {
        LoopbackHttpServer server;
        QVERIFY(server.listen());
        HttpResponse slow = image(encodedImage(continuousTone(64, 64), "PNG"));
        slow.hold = true;
        server.route("GET", "/slow", slow);
        HttpResponse trickle = image(paddedPng(AvatarLoader::MaxBytes));
        trickle.chunkSize = 64;
        trickle.chunkIntervalMs = 100;
        server.route("GET", "/trickle", trickle);
        HttpResponse silent;
        silent.neverAnswer = true;
        server.route("GET", "/silent", silent);

        for (const char* path : { "/slow", "/trickle", "/silent" }) {
            AvatarLoader loader(nullptr, server.baseUrl(), hostsFor(LoopbackBuild, 400));
            QSignalSpy changed(&loader, &AvatarLoader::changed);
            loader.load(QLatin1String(path));
            QTRY_VERIFY_WITH_TIMEOUT(!loader.isLoading(), hangGuardMs);
            QVERIFY2(loader.image().isNull(), path);
            QCOMPARE(changed.count(), 1);
            loader.load(QLatin1String(path));
            QVERIFY2(loader.isLoading(), path);
        }
    }

    void sameAddressIsNotFetchedTwice()
    {
        LoopbackHttpServer server;
        QVERIFY(server.listen());
        HttpResponse held = image(encodedImage(continuousTone(64, 64), "PNG"));
        held.hold = true;
        server.route("GET", "/a.png", held);
        server.route("GET", "/b.png", image(encodedImage(continuousTone(32, 32), "PNG")));
        AvatarLoader loader(nullptr, server.baseUrl(), hostsFor(LoopbackBuild));
        QSignalSpy changed(&loader, &AvatarLoader::changed);

        loader.load(QStringLiteral("/a.png"));
        QVERIFY(server.waitForRequests(1, hangGuardMs));
        loader.load(server.baseUrl().toString() + QStringLiteral("/a.png"));  // the same address, written out
        QTest::qWait(50);
        QCOMPARE(server.requestsTo("/a.png").size(), 1);
        server.releaseHeld();
        QTRY_VERIFY_WITH_TIMEOUT(!loader.image().isNull(), hangGuardMs);
        QCOMPARE(changed.count(), 2);

        loader.load(QStringLiteral("/a.png"));
        QTest::qWait(50);
        QCOMPARE(server.requestsTo("/a.png").size(), 1);
        QCOMPARE(changed.count(), 2);

        // Another address: cleared at once, then replaced.
        loader.load(QStringLiteral("/b.png"));
        QCOMPARE(changed.count(), 3);
        QVERIFY(loader.image().isNull());
        QTRY_COMPARE_WITH_TIMEOUT(changed.count(), 4, hangGuardMs);
        QCOMPARE(loader.image().size(), QSize(128, 128));

        // A refused address only clears; refused again, or no address, changes nothing.
        loader.load(QStringLiteral("https://evil.example/c.png"));
        QCOMPARE(changed.count(), 5);
        QVERIFY(loader.image().isNull());
        QVERIFY(!loader.isLoading());
        QVERIFY(loader.currentUrl().isEmpty());
        loader.load(QStringLiteral("https://evil.example/c.png"));
        loader.load(QString());
        QCOMPARE(changed.count(), 5);
    }

    // A download that was cleared, or replaced by another, changes nothing when its answer arrives after all.
    void clearedDownloadsAreIgnored()
    {
        LoopbackHttpServer server;
        QVERIFY(server.listen());
        HttpResponse held = image(encodedImage(continuousTone(64, 64), "PNG"));
        held.hold = true;
        server.route("GET", "/a.png", held);
        AvatarLoader loader(nullptr, server.baseUrl(), hostsFor(LoopbackBuild));
        QSignalSpy changed(&loader, &AvatarLoader::changed);

        loader.load(QStringLiteral("/a.png"));
        QVERIFY(server.waitForRequests(1, hangGuardMs));
        loader.clear();
        QCOMPARE(changed.count(), 2);
        QVERIFY(!loader.isLoading());
        server.releaseHeld();
        QTest::qWait(100);
        QCOMPARE(changed.count(), 2);
        QVERIFY(loader.image().isNull());
    }

    // Destroying the loader with a download in flight neither crashes nor reports.
    void destroyedWhileLoading()
    {
        LoopbackHttpServer server;
        QVERIFY(server.listen());
        HttpResponse held = image(encodedImage(continuousTone(64, 64), "PNG"));
        held.hold = true;
        server.route("GET", "/a.png", held);
        QObject owner;
        auto* loader = new AvatarLoader(&owner, server.baseUrl(), hostsFor(LoopbackBuild));
        int changes = 0;
        connect(loader, &AvatarLoader::changed, &owner, [&changes] { ++changes; });
        loader->load(QStringLiteral("/a.png"));
        QVERIFY(server.waitForRequests(1, hangGuardMs));
        delete loader;
        server.releaseHeld();
        QTest::qWait(50);
        QCOMPARE(changes, 1);
    }

    // The session loads the profile's avatar once signed in, re-announces it, and drops it on sign-out; a late
    // answer after the sign-out stays unannounced.
    void sessionFollowsTheProfile()
    {
        QTemporaryDir root;
        test::ScopedEnv data("XDG_DATA_HOME", QFile::encodeName(root.filePath("xdg")));
        LoopbackHttpServer server;
        QVERIFY(server.listen());
        test::ScriptedAccount account(server);
        account.profile.insert("avatar_url", "/avatars/7.png");
        HttpResponse held = image(encodedImage(continuousTone(64, 64), "PNG"));
        held.hold = true;
        server.route("GET", "/avatars/7.png", held);

        account::Session session(nullptr, root.filePath("session.dpapi"), server.baseUrl(), unreachedLimitMs);
        session.signIn(QStringLiteral("designer"), QStringLiteral("secret"));
        QTRY_VERIFY_WITH_TIMEOUT(session.isSignedIn(), hangGuardMs);
        QTRY_COMPARE_WITH_TIMEOUT(server.heldCount(), 1, hangGuardMs);
        QVERIFY(session.avatarImage().isNull());

        QSignalSpy changed(&session, &account::Session::changed);
        server.releaseHeld();
        QTRY_COMPARE_WITH_TIMEOUT(changed.count(), 1, hangGuardMs);
        QCOMPARE(session.avatarImage().size(), QSize(128, 128));

        // A renewal brings the same profile: the avatar is neither cleared nor fetched again.
        session.refresh();
        QTRY_VERIFY_WITH_TIMEOUT(!session.isBusy(), hangGuardMs);
        QCOMPARE(server.requestsTo("/avatars/7.png").size(), 1);
        QVERIFY(!session.avatarImage().isNull());

        changed.clear();
        session.signOut();
        QCOMPARE(changed.count(), 1);
        QVERIFY(session.avatarImage().isNull());

        // Signed in again, signed out while the avatar is still on its way.
        session.signIn(QStringLiteral("designer"), QStringLiteral("secret"));
        QTRY_VERIFY_WITH_TIMEOUT(session.isSignedIn(), hangGuardMs);
        QTRY_COMPARE_WITH_TIMEOUT(server.heldCount(), 1, hangGuardMs);
        session.signOut();
        changed.clear();
        server.releaseHeld();
        QTest::qWait(100);
        QCOMPARE(changed.count(), 0);
        QVERIFY(session.avatarImage().isNull());
    }

    void roundAvatar()
    {
        // With a device pixel ratio of 1.5, a 36 px avatar is a 54 x 54 pixmap.
        const QPixmap hiDpi = account::avatarPixmap(QImage(), 36, 1.5);
        QCOMPARE(hiDpi.size(), QSize(54, 54));
        QCOMPARE(hiDpi.devicePixelRatio(), 1.5);

        const ui_theme::ThemeColors& colors = ui_theme::colors();
        const QImage placeholder = account::avatarPixmap(QImage(), 100, 1).toImage();
        QCOMPARE(qAlpha(placeholder.pixel(0, 0)), 0);                                   // outside the circle
        const QColor figure = composed({ colors.control, colors.muted });
        QVERIFY(near(placeholder.pixelColor(50, 37), figure));                          // the head
        QVERIFY(near(placeholder.pixelColor(50, 75), figure));                          // the body
        QVERIFY(near(placeholder.pixelColor(50, 14), composed({ colors.control })));    // around the figure

        // A wide picture shows its centred square: of three bands only the middle one.
        QImage bands(300, 100, QImage::Format_RGB32);
        bands.fill(Qt::blue);
        QPainter(&bands).fillRect(100, 0, 100, 100, Qt::green);
        QPainter(&bands).fillRect(200, 0, 100, 100, Qt::red);
        const QImage round = account::avatarPixmap(bands, 100, 1).toImage();
        for (const QPoint point : { QPoint(50, 50), QPoint(8, 50), QPoint(92, 50), QPoint(50, 8) })
            QCOMPARE(round.pixelColor(point), QColor(Qt::green));
        QCOMPARE(qAlpha(round.pixel(2, 2)), 0);
    }
};

ZORAVI_TEST_MAIN(AvatarLoaderTest)
#include "tst_avatar_loader.moc"
