// The download control of one result as a widget (offscreen): what its buttons show and do in each state of the
// download controller, which runs against a scripted service through the real session, and the progress ring.
#include "renewing_account.h"
#include "scripted_replies.h"
#include "support/test_main.h"
#include "support/url_catcher.h"
#include "website/download_actions.h"
#include "website/download_controller.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QMimeData>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

using namespace zoravi;
using namespace zoravi::website;
using test::HttpRequest;
using test::HttpResponse;
using test::jsonReply;
using test::SearchId;

namespace {

const QString ActionRef = QString(64, u'c');
// Contains both the search id and the ref, so this route answers only for the one scripted result.
const QByteArray ActionGrantPath = "/api/material-library/searches/" + SearchId.toLatin1() + "/downloads/" + ActionRef.toLatin1();
const QByteArray ActionSessionId = "fedcba9876543210fedcba9876543210";
const QByteArray FilePath = "/api/original-downloads/" + ActionSessionId + "/file/" + QByteArray(43, 'k');

QJsonObject actionRow(bool downloadable = true)
{
    return { { "ref", ActionRef }, { "name", "flower.tif" }, { "can_download", downloadable } };
}

// Alpha of the icon pixel at (x, y) in 16-unit logical coordinates, painted at four times the resolution.
int alphaAt(const QIcon& icon, double x, double y)
{
    // The 64-pixel picture spans 16 units, hence the factor 4: the point (15, 8) reads pixel (60,
    // 32).
    const QImage image = icon.pixmap(QSize(64, 64)).toImage();
    return qAlpha(image.pixel(qRound(x * 4), qRound(y * 4)));
}

}  // namespace

// Each test function, and each data row, gets a new account, server and controller from init(),
// while the download folder lives as long as the test object and is emptied by cleanup(). The
// tests click the control's real buttons and compare what it shows with what the controller
// reports.
class TestDownloadActions : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        m_account = std::make_unique<test::RenewingAccount>();
        QVERIFY(m_account->signIn(7));
        QVERIFY(m_folder.isValid());
        DownloadOptions options;
        options.pollIntervalMs = 40;
        m_controller = std::make_unique<DownloadController>(m_account->session(), nullptr,
                                                            std::function<QString(const QString&)>(),
                                                            m_account->server().baseUrl(), m_folder.path(), options);
        // The held grant stops a download at its first step, which lets startAndCancel() look at a
        // running download without racing its end. savedFile() replaces this route to let the
        // download through.
        HttpResponse grant = jsonReply({ { "download_id", "00112233445566778899aabbccddeeff" } });
        grant.hold = true;
        m_account->server().route("POST", ActionGrantPath, grant);
        m_account->server().route("POST", "/api/original-downloads",
                                  jsonReply({ { "session_id", QString::fromLatin1(ActionSessionId) },
                                         { "url", QString::fromLatin1(FilePath) } }));
        // The state stays "running" for good; a download completes here by fetching the file from
        // FilePath, not by a change of this answer.
        m_account->server().route("GET", "/api/original-downloads/" + ActionSessionId, jsonReply({ { "state", "running" } }));
        HttpResponse file;
        file.contentType = "application/octet-stream";
        file.body = QByteArray(5000, 'f');
        m_account->server().route("GET", FilePath, file);
    }

    // The controller works on the account's session and therefore goes first. The folder is
    // removed with its contents and made again, because the next init() reuses the same path and a
    // file saved by one test must not be there for another.
    void cleanup()
    {
        m_controller.reset();
        m_account.reset();
        QDir(m_folder.path()).removeRecursively();
        QVERIFY(QDir().mkpath(m_folder.path()));
    }

    void hiddenUnlessDownloadable_data()
    {
        QTest::addColumn<QJsonObject>("result");
        QTest::addColumn<bool>("visible");
        // A row without the flag has to behave like one that says false, so the control stays
        // hidden when the service does not mention downloads.
        QJsonObject missing = actionRow();
        missing.remove("can_download");
        QTest::newRow("downloadable") << actionRow() << true;
        QTest::newRow("not downloadable") << actionRow(false) << false;
        QTest::newRow("flag missing") << missing << false;
    }

    void hiddenUnlessDownloadable()
    {
        QWidget window;
        DownloadActions actions(*m_controller, &window);
        // A child widget counts as visible only when its window is shown. Without this line the
        // expected false would hold for the wrong reason.
        window.show();
        QFETCH(QJsonObject, result);
        QFETCH(bool, visible);
        actions.setResult(SearchId, result);
        QCOMPARE(actions.isVisible(), visible);
        // Checked for each row, so name and size hold for a hidden control as well.
        QCOMPARE(actions.objectName(), QStringLiteral("websiteDownloadActions"));
        QCOMPARE(actions.size(), QSize(52, 25));
    }

    // Nothing saved: download; running: the latest message and a click cancels; two controls agree.
    void startAndCancel()
    {
        QWidget window;
        // Two controls for the same result on one controller, like a card and a dialog open
        // together. Only the card is clicked; the dialog must follow through the controller.
        DownloadActions card(*m_controller, &window);
        DownloadActions dialog(*m_controller, &window);
        card.setResult(SearchId, actionRow());
        dialog.setResult(SearchId, actionRow());
        window.show();
        QToolButton* primary = card.findChild<QToolButton*>("websiteDownloadPrimary");
        QToolButton* folder = card.findChild<QToolButton*>("websiteDownloadFolder");
        QVERIFY(primary && folder);
        QCOMPARE(primary->toolTip(), QStringLiteral("下载原文件"));
        QCOMPARE(primary->accessibleName(), QStringLiteral("下载原文件"));
        // The window is already shown, so it is the button itself that is hidden while nothing is
        // saved.
        QVERIFY(!folder->isVisible());
        QCOMPARE(folder->toolTip(), QStringLiteral("打开下载文件夹"));

        primary->click();
        // No event loop runs between the click and these checks: the download must be active and
        // its message shown as soon as click() returns.
        QVERIFY(m_controller->isActive(ActionRef));
        QCOMPARE(primary->toolTip(), QStringLiteral("正在读取原文件信息…（点击取消下载）"));
        // The tool tip carries the progress message, while the accessible name gives only what a
        // click does now.
        QCOMPARE(primary->accessibleName(), QStringLiteral("取消下载"));
        QToolButton* other = dialog.findChild<QToolButton*>("websiteDownloadPrimary");
        QCOMPARE(other->toolTip(), primary->toolTip());

        // A change of another result leaves the control alone.
        emit m_controller->changed(QString(64, u'd'), false, QStringLiteral("别的结果"));
        QCOMPARE(primary->toolTip(), QStringLiteral("正在读取原文件信息…（点击取消下载）"));

        // The same button now cancels, again with immediate effect. The message stays as the tool
        // tip, but the accessible name returns to the download action, as the next click starts
        // over.
        primary->click();
        QVERIFY(!m_controller->isActive(ActionRef));
        QCOMPARE(primary->toolTip(), QStringLiteral("下载已取消"));
        QCOMPARE(other->toolTip(), QStringLiteral("下载已取消"));
        QCOMPARE(primary->accessibleName(), QStringLiteral("下载原文件"));
    }

    // Saved: copy icon, folder shown; the click copies the file; the folder opens; a deleted file offers the
    // download again.
    void savedFile()
    {
        // Replaces the held grant of init() with the same answer sent at once.
        m_account->server().route("POST", ActionGrantPath, jsonReply({ { "download_id", "00112233445566778899aabbccddeeff" } }));
        test::UrlCatcher opened;
        QWidget window;
        DownloadActions actions(*m_controller, &window);
        actions.setResult(SearchId, actionRow());
        window.show();
        QToolButton* primary = actions.findChild<QToolButton*>("websiteDownloadPrimary");
        QToolButton* folder = actions.findChild<QToolButton*>("websiteDownloadFolder");
        // Taken before the click as the reference for the icon comparison after saving.
        const QImage downloadIcon = primary->icon().pixmap(16, 16).toImage();
        primary->click();
        // Runs the event loop until the controller knows a saved path, which marks the end of the
        // download.
        QTRY_VERIFY_WITH_TIMEOUT(!m_controller->savedPath(ActionRef).isEmpty(), zoravi::test::HangGuardMs);
        const QString saved = m_controller->savedPath(ActionRef);
        QCOMPARE(saved, QDir(m_folder.path()).filePath("flower.tif"));
        QCOMPARE(primary->toolTip(), QStringLiteral("复制已下载的原文件"));
        QCOMPARE(primary->accessibleName(), QStringLiteral("复制已下载的原文件"));
        QVERIFY(folder->isVisible());
        QVERIFY(primary->icon().pixmap(16, 16).toImage() != downloadIcon);

        primary->click();
        const QMimeData* copied = QGuiApplication::clipboard()->mimeData();
        QVERIFY(copied);
        // The clipboard must hold the file as a local URL, which is what a file manager needs to
        // paste it.
        QCOMPARE(copied->urls(), QList<QUrl> { QUrl::fromLocalFile(saved) });

        folder->click();
        // The button opens the containing folder, not the file.
        QCOMPARE(opened.urls, QList<QUrl> { QUrl::fromLocalFile(m_folder.path()) });

        // The file vanishes behind the controller's back, and the control finds out on the next
        // click. That click opens nothing, so the count stays at 1, and the control falls back to
        // offering the download.
        QVERIFY(QFile::remove(saved));
        folder->click();
        QCOMPARE(opened.urls.size(), 1);
        QCOMPARE(primary->toolTip(), QStringLiteral("文件已移动或删除，可重新下载"));
        QVERIFY(!folder->isVisible());
    }

    // The ring: an open 270° arc before the first percentage, a small arc up to 3 %, then the share of 360°.
    void progressRing_data()
    {
        QTest::addColumn<int>("percent");
        QTest::addColumn<bool>("threeOClock");
        QTest::addColumn<bool>("halfPastSeven");
        QTest::addColumn<bool>("halfPastTen");
        // The columns are points on the ring at 90°, 225° and 315° clockwise from twelve, reached
        // at 25 %, 62.5 % and 87.5 %. So 50 % (180°) covers only the first and 99 % (356°) all
        // three, while the open 270° arc stops before the last.
        QTest::newRow("unknown") << -1 << true << true << false;
        QTest::newRow("2 %") << 2 << false << false << false;
        QTest::newRow("50 %") << 50 << true << false << false;
        QTest::newRow("99 %") << 99 << true << true << true;
    }

    // The sample points lie on a circle of radius 7 around (8, 8): half past seven is 8 - 4.95 =
    // 3.05 across and 8 + 4.95 = 12.95 down. The twelve o'clock point is moved right to 8.3 so
    // that even the shortest arc, which runs clockwise from the top, covers it.
    void progressRing()
    {
        QFETCH(int, percent);
        QFETCH(bool, threeOClock);
        QFETCH(bool, halfPastSeven);
        QFETCH(bool, halfPastTen);
        const QIcon ring = actionIcon(3, Qt::black, 4.0, percent);
        // Half opacity is the limit between drawn and empty, which leaves room for smoothed edges.
        QCOMPARE(alphaAt(ring, 15, 8) > 128, threeOClock);
        QCOMPARE(alphaAt(ring, 3.05, 12.95) > 128, halfPastSeven);
        QCOMPARE(alphaAt(ring, 3.05, 3.05) > 128, halfPastTen);
        // Twelve o'clock always shows, and the stop square sits in the middle.
        QVERIFY(alphaAt(ring, 8.3, 1) > 128);
        QVERIFY(alphaAt(ring, 8, 8) > 200);
    }

    // Compares each new picture with all earlier ones pixel by pixel, so the five kinds are
    // checked in all ten pairs. At scale 2.0 an icon of 16 units must come out as 32 pixels.
    void iconsDiffer()
    {
        QList<QImage> pictures;
        for (int kind = 0; kind <= 4; ++kind) {
            const QImage picture = actionIcon(kind, Qt::black, 2.0, 40).pixmap(QSize(32, 32)).toImage();
            QCOMPARE(picture.size(), QSize(32, 32));
            QVERIFY(!pictures.contains(picture));
            pictures.append(picture);
        }
        QCOMPARE(originalSiteIcon(2.0).pixmap(QSize(32, 32)).size(), QSize(32, 32));
    }

private:
    std::unique_ptr<test::RenewingAccount> m_account;
    QTemporaryDir m_folder;
    // Declared last so that it is also destroyed first, before the folder it saves to and the
    // account whose session it uses.
    std::unique_ptr<DownloadController> m_controller;
};

// The moc file is included below because the Q_OBJECT class is defined in this .cpp and not in a
// header.
ZORAVI_TEST_MAIN(TestDownloadActions)
#include "tst_download_actions.moc"
