// The service's avatars over real HTTP: every user's profile names the drawn avatar until a picture of their own is
// set, the picture is a small PNG that depends on the id alone, and only well-formed names are answered.
#include "service/routes/avatar_routes.h"
#include "test_database.h"
#include "service/app/http_service.h"
#include "support/test_main.h"

#include <QImage>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

using namespace zoravi::service;

namespace {

// A default answer, with status 0 and empty bytes, stands for a request that got no reply in time,
// so the comparisons with 200 or 404 fail on it.
struct AvatarAnswer {
    int status = 0;
    QByteArray type;
    QByteArray body;
};

const QString UserPassword = QStringLiteral("a long enough password");

}  // namespace

class TestAvatars : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    // Declared after dir, so it is destroyed before the folder that holds its data.
    std::unique_ptr<HttpService> service;
    QNetworkAccessManager manager;
    qint64 alice = 0;
    qint64 bob = 0;

    // The wait keeps the event loop turning, which the reply needs to finish. Without a bearer no
    // Authorization header is sent, and this is how the pictures are fetched.
    AvatarAnswer get(const QString& target, const QByteArray& bearer = {})
    {
        // arg() fills in the port before the target is appended, so a percent sign in a target
        // such as "7.png%00" is not taken for a place marker.
        QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(service->port()) + target));
        if (!bearer.isEmpty())
            request.setRawHeader("Authorization", "Bearer " + bearer);
        QNetworkReply* reply = manager.get(request);
        if (!QTest::qWaitFor([reply] { return reply->isFinished(); }, zoravi::test::HangGuardMs))
            return {};
        AvatarAnswer answer { reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
                              reply->header(QNetworkRequest::ContentTypeHeader).toByteArray(), reply->readAll() };
        reply->deleteLater();
        return answer;
    }

    // Takes a fresh token straight from the account store, so no login is needed. A body that is
    // not the expected JSON gives an empty object, and its missing values read as empty strings.
    QJsonObject profileOf(const QString& name)
    {
        const QByteArray token = service->accounts().issueAccessToken(
            service->accounts().findByLogin(name).value_or(UserRecord {}).id);
        return QJsonDocument::fromJson(get(QStringLiteral("/api/auth/me"), token).body)
            .object()
            .value("data")
            .toObject();
    }

private slots:
    void initTestCase()
    {
        ServiceConfig config;
        config.dataDir = dir.filePath("data");
        zoravi::test::useTestDatabase(config);
        // Port 0 lets the system choose a free port; get() asks the service for the real one.
        config.port = 0;
        // A cost of 2^10 = 1024 keeps the hashing of the two passwords quick.
        config.passwordCost.log2N = 10;
        service = std::make_unique<HttpService>(config);
        QVERIFY2(service->open(), qPrintable(service->error()));
        QString error;
        alice = service->accounts().addUser({ "alice", UserPassword, "", "", "Alice", 0 }, &error).value_or(0);
        bob = service->accounts().addUser({ "bob", UserPassword, "", "", "Bob", 0 }, &error).value_or(0);
        QVERIFY(alice > 0 && bob > 0);
        QVERIFY2(service->listen(), qPrintable(service->error()));
    }

    void profilesNameTheDrawnAvatar()
    {
        QCOMPARE(profileOf("alice").value("avatar_url").toString(), QStringLiteral("/api/avatars/%1.png").arg(alice));
        QCOMPARE(defaultAvatarPath(bob), QStringLiteral("/api/avatars/%1.png").arg(bob));

        // A picture of their own, or a WeChat one, takes its place.
        QVERIFY(service->store().exec("UPDATE users SET avatar_url = ? WHERE id = ?",
                                      { QStringLiteral("https://images.korvexai.com/b.png"), bob }));
        QCOMPARE(profileOf("bob").value("avatar_url").toString(), QStringLiteral("https://images.korvexai.com/b.png"));
        QVERIFY(service->store().exec("UPDATE users SET avatar_url = '', wechat_avatar = ? WHERE id = ?",
                                      { QStringLiteral("https://wx.qlogo.cn/b"), bob }));
        const QJsonObject wechat = profileOf("bob");
        // An empty object would pass this line too; the next comparison shows that the profile was
        // really read.
        QCOMPARE(wechat.value("avatar_url").toString(), QString());
        QCOMPARE(wechat.value("wechat_avatar").toString(), QStringLiteral("https://wx.qlogo.cn/b"));
    }

    void servesSmallPngsPerId()
    {
        const AvatarAnswer first = get(defaultAvatarPath(alice));
        QCOMPARE(first.status, 200);
        QCOMPARE(first.type, QByteArray("image/png"));
        QVERIFY(first.body.size() < 4096);
        const QImage image = QImage::fromData(first.body, "PNG");
        QCOMPARE(image.size(), QSize(128, 128));
        // The served bytes are compared with the drawing function, then with a second request,
        // then with another id: same id, same bytes.
        QCOMPARE(first.body, defaultAvatarPng(alice));
        QCOMPARE(get(defaultAvatarPath(alice)).body, first.body);
        QVERIFY(get(defaultAvatarPath(bob)).body != first.body);
        // Drawn, not blank: a figure in one colour on a paler ground.
        QSet<QRgb> colours;
        // Every fourth pixel each way gives 32 x 32 = 1024 samples. A blank picture would give one
        // colour, and a blended edge pixel on this grid a third.
        for (int y = 0; y < image.height(); y += 4)
            for (int x = 0; x < image.width(); x += 4)
                colours.insert(image.pixel(x, y));
        QCOMPARE(colours.size(), 2);
    }

    void refusesOtherNames_data()
    {
        QTest::addColumn<QString>("target");
        // The long number has 19 digits and still fits a signed 64-bit integer, so its refusal
        // cannot rest on overflow. The encoded line ends matter because an end-of-text match can
        // let a trailing newline through.
        for (const char* name : { "0.png", "-1.png", "07.png", "7.jpg", "7.png.png", "abc.png", "7", ".png",
                                  "1234567890123456789.png", "7.png%00", "7.png%0A", "7.png%0D%0A", "..%2F7.png" })
            QTest::newRow(name) << QStringLiteral("/api/avatars/") + QLatin1String(name);
        QTest::newRow("nested") << QStringLiteral("/api/avatars/1/7.png");
    }

    void refusesOtherNames()
    {
        QFETCH(QString, target);
        const AvatarAnswer answer = get(target);
        QCOMPARE(answer.status, 404);
        // Checked besides the status, so that a picture sent along with a 404 is caught as well.
        QVERIFY(!answer.type.startsWith("image/"));
    }
};

ZORAVI_TEST_MAIN(TestAvatars)
#include "tst_avatars.moc"
