// The result card as a widget (offscreen), driven through application events: the image area follows the card
// width, the thumbnail is scaled off the GUI thread once per image and size, a failure never replaces a shown
// picture, re-binding keeps the picture by ref or CDN address, names copy without their extension, the exact-match
// outline, and service texts (names, website and device names) shown literally.
#include "scripted_account.h"
#include "scripted_replies.h"
#include "support/tool_tip_text.h"

#include "support/test_main.h"
#include "website/download_controller.h"
#include "website/endpoints.h"
#include "website/result_card.h"

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>
#include <QToolButton>

using namespace zoravi;
using namespace zoravi::website;

namespace {

using test::OtherSearchId;
using test::SearchId;
using test::shownToolTip;

// Pads to 64 hexadecimal digits: ref(1) is 63 zeros and a 1, ref(10) ends in "a".
QString ref(int n)
{
    return QStringLiteral("%1").arg(n, 64, 16, QLatin1Char('0'));
}

// The smallest row the tests start from. It has no match type, download permission or thumbnail
// address; a test that needs one of these adds the key itself.
QJsonObject resultRow(int n, const QString& name = QStringLiteral("flower.tif"))
{
    return { { "ref", ref(n) }, { "name", name }, { "library_name", "站酷" }, { "device_name", "studio-pc" } };
}

// A row whose thumbnail address qualifies for the built-in CDN host.
QJsonObject cdnRow(int n, int picture)
{
    // The result number and the picture number are separate so that two results can share an
    // address: cdnRow(1, 9) and cdnRow(2, 9) differ in ref but not in thumbnail_url.
    QJsonObject row = resultRow(n);
    const QString catalog = QString(32, u'7');
    const QString id = ref(picture);
    row["thumbnail_delivery"] = "qiniu";
    row["thumbnail_max_side"] = 512;
    row["thumbnail_catalog_id"] = catalog;
    // The address repeats the catalogue id and the picture's id from this row, with the id's first
    // two digits as a folder, here "00". The host is taken from the built-in endpoints so that the
    // row follows it if it changes.
    row["thumbnail_url"] = QStringLiteral("https://%1/material/v1/%2/small-512/%3/%4.webp")
                               .arg(Endpoints::builtIn().thumbnailHost, catalog, id.left(2), id);
    return row;
}

// Red and green rise by up to 29, so the picture is not one flat colour. A base value above 226 in
// either would wrap past 255.
QImage picture(QSize size, QRgb colour = qRgb(40, 120, 200))
{
    QImage image(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x)
            image.setPixel(x, y, qRgb(qRed(colour) + x % 30, qGreen(colour) + y % 30, qBlue(colour)));
    return image;
}

// What a tool tip shows once Qt has decided how to render it.
QPushButton* imageButton(ResultCard& card)
{
    // Looked up by object name, which ties the tests to the names set in the card; an unknown name
    // gives a null pointer.
    return card.findChild<QPushButton*>(QStringLiteral("websiteResultImage"));
}

QPushButton* nameButton(ResultCard& card)
{
    return card.findChild<QPushButton*>(QStringLiteral("websiteResultName"));
}

}  // namespace

// The tests share one scripted account and one download controller, while each builds its own
// card. Input goes in as mouse clicks or setter calls, and results that arrive later are awaited
// with the QTRY macros.
class TestResultCard : public QObject {
    Q_OBJECT

private:
    // The card has no parent, so the returned pointer owns it and it is gone when its test ends,
    // before cleanupTestCase() drops the controller it was given by reference.
    std::unique_ptr<ResultCard> makeCard(const QJsonObject& row, int width = 170)
    {
        auto card = std::make_unique<ResultCard>(row, *m_downloads);
        card->setCardWidth(width);
        // Showing is needed for the isVisible() checks: a child of a hidden window never counts as
        // visible.
        card->show();
        return card;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_folder.isValid());
        // The account comes first because the controller is built on its session.
        m_account = std::make_unique<test::ScriptedAccount>();
        m_downloads = std::make_unique<DownloadController>(m_account->session(), nullptr,
                                                           std::function<QString(const QString&)>(), QUrl(),
                                                           m_folder.path());
    }

    void cleanupTestCase()
    {
        // Reverse order of creation, so the controller never outlives the session it was given.
        m_downloads.reset();
        m_account.reset();
    }

    void imageAreaFollowsTheCardWidth_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("buttonHeight");
        QTest::addColumn<QSize>("icon");
        // The icon is 18 narrower than the card and 8 lower than the button: 170 - 18 = 152 and
        // 160 - 8 = 152. At 130 a square icon would need a button only 120 high, but 155 is
        // expected, so a narrow card keeps a taller image area.
        QTest::newRow("170") << 170 << 160 << QSize(152, 152);
        QTest::newRow("130") << 130 << 155 << QSize(112, 147);
        QTest::newRow("300") << 300 << 290 << QSize(282, 282);
    }

    void imageAreaFollowsTheCardWidth()
    {
        QFETCH(int, width);
        QFETCH(int, buttonHeight);
        QFETCH(QSize, icon);
        auto card = makeCard(resultRow(1), width);
        QCOMPARE(card->width(), width);
        QCOMPARE(imageButton(*card)->height(), buttonHeight);
        QCOMPARE(imageButton(*card)->iconSize(), icon);
    }

    // Scaling is asynchronous and happens once per image and device size; a failure keeps the shown picture.
    void thumbnailIsScaledOffTheGuiThreadOnce()
    {
        auto card = makeCard(resultRow(1));
        QPushButton* image = imageButton(*card);
        QCOMPARE(image->text(), QStringLiteral("加载预览中…"));

        const QImage thumbnail = picture({ 512, 384 });
        card->setThumbnail(thumbnail);
        QVERIFY(image->text().isEmpty());
        // No event loop has run since setThumbnail(), so an icon at this point could only come
        // from scaling inside the call.
        QVERIFY(image->icon().isNull());  // not scaled on the spot
        // This is the box asked for, known at once; the picture fitted into it follows later.
        QCOMPARE(card->scaledSize(), QSize(152, 152));
        QTRY_VERIFY(!image->icon().isNull());
        const QSize shown = image->icon().availableSizes().value(0);
        // The proportions are kept inside the 152 x 152 box: 152 * 384 / 512 = 114.
        QCOMPARE(shown, QSize(152, 114));
        // A newly built icon gets a new key, so an unchanged key later proves that nothing was
        // scaled again.
        const qint64 scaled = image->icon().cacheKey();

        // Four calls that must change nothing: the same picture, the same width, the same size and
        // then a failure.
        card->setThumbnail(thumbnail);
        card->setCardWidth(170);
        card->resize(card->size());
        card->setThumbnail(QImage());
        // That something does not happen cannot be polled for, so a fixed wait gives a wrongly
        // started scaling time to arrive.
        QTest::qWait(50);
        QCOMPARE(image->icon().cacheKey(), scaled);
        QVERIFY(image->text().isEmpty());
        QCOMPARE(card->thumbnail().cacheKey(), thumbnail.cacheKey());

        card->setCardWidth(300);  // a new size scales again
        QCOMPARE(card->scaledSize(), QSize(282, 282));
        // 282 * 384 / 512 = 211.5, cut to 211.
        QTRY_COMPARE(image->icon().availableSizes().value(0), QSize(282, 211));
    }

    void aFailedThumbnailOffersTheLargePreview()
    {
        auto card = makeCard(resultRow(1));
        QSignalSpy previews(card.get(), &ResultCard::preview);
        // A null image reports a failed load. With no picture shown before it, the failure text
        // appears, and the button must still react to clicks.
        card->setThumbnail(QImage());
        QCOMPARE(imageButton(*card)->text(), QStringLiteral("预览暂不可用\n点击查看大图 / 重试"));
        QTest::mouseClick(imageButton(*card), Qt::LeftButton);
        QCOMPARE(previews.size(), 1);

        card->setThumbnail(picture({ 64, 64 }));  // a later picture replaces the failure
        QVERIFY(imageButton(*card)->text().isEmpty());
        QTRY_VERIFY(!imageButton(*card)->icon().isNull());
    }

    void rebindingKeepsThePictureByRefOrAddress_data()
    {
        QTest::addColumn<QJsonObject>("first");
        QTest::addColumn<QString>("search");
        QTest::addColumn<QJsonObject>("second");
        QTest::addColumn<bool>("kept");
        QTest::newRow("same search, same ref") << resultRow(1) << SearchId << resultRow(1, "renamed.tif") << true;
        // A ref counts only within its search: the same number under another search is a different
        // result, so the picture is dropped.
        QTest::newRow("other search, same ref") << resultRow(1) << OtherSearchId << resultRow(1) << false;
        QTest::newRow("other ref, no address") << resultRow(1) << SearchId << resultRow(2) << false;
        // An equal address is enough by itself, even when both search and ref differ.
        QTest::newRow("other search, same address") << cdnRow(1, 9) << OtherSearchId << cdnRow(2, 9) << true;
        QTest::newRow("other address") << cdnRow(1, 9) << SearchId << cdnRow(2, 8) << false;
    }

    void rebindingKeepsThePictureByRefOrAddress()
    {
        QFETCH(QJsonObject, first);
        QFETCH(QString, search);
        QFETCH(QJsonObject, second);
        QFETCH(bool, kept);
        auto card = makeCard(first);
        // The search must be set before the re-binding, since keeping by ref depends on the old
        // and new search being equal.
        card->setSearch(SearchId);
        const QImage thumbnail = picture({ 200, 200 });
        card->setThumbnail(thumbnail);
        // Waits for a real icon first; otherwise the rows that expect it to be cleared would pass
        // without testing anything.
        QTRY_VERIFY(!imageButton(*card)->icon().isNull());

        card->setResult(search, second);
        QCOMPARE(card->row(), second);
        QCOMPARE(card->searchId(), search);
        QCOMPARE(nameButton(*card)->text(), second.value("name").toString());
        // A null QImage has the cache key 0, so a dropped picture compares equal to an empty one.
        QCOMPARE(card->thumbnail().cacheKey(), kept ? thumbnail.cacheKey() : QImage().cacheKey());
        // Checked without waiting: a kept picture must not vanish for a moment, and a dropped one
        // must not linger under the new result.
        QCOMPARE(imageButton(*card)->icon().isNull(), !kept);
        QCOMPARE(imageButton(*card)->text(), kept ? QString() : QStringLiteral("加载预览中…"));
    }

    void refreshTakesOnlyTheSameResult()
    {
        auto card = makeCard(resultRow(1));
        card->setSearch(SearchId);
        // A row with another ref is ignored as a whole; the one with the same ref further down
        // replaces the name and leaves the search as it was.
        card->refresh(resultRow(2, "other.tif"));
        QCOMPARE(card->row(), resultRow(1));
        card->refresh(resultRow(1, "newer.tif"));
        QCOMPARE(nameButton(*card)->text(), QStringLiteral("newer.tif"));
        QCOMPARE(card->searchId(), SearchId);
    }

    void nameIsCopiedWithoutItsExtension_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("copied");
        // Only the part after the last dot is removed. A trailing dot has nothing after it, so
        // "flower." stays whole, while ".tif" leaves an empty text.
        QTest::newRow("two dots") << "a.b.tif" << "a.b";
        QTest::newRow("no dot") << "flower" << "flower";
        QTest::newRow("only an extension") << ".tif" << "";
        QTest::newRow("trailing dot") << "flower." << "flower.";
    }

    void nameIsCopiedWithoutItsExtension()
    {
        QFETCH(QString, name);
        QFETCH(QString, copied);
        auto card = makeCard(resultRow(1, name));
        // A known text goes in first, so a click that copies nothing is noticed, above all in the
        // row that expects an empty clipboard.
        QApplication::clipboard()->setText(QStringLiteral("before"));
        QTest::mouseClick(nameButton(*card), Qt::LeftButton);
        QCOMPARE(QApplication::clipboard()->text(), copied);
    }

    // Names, website and device names come from the service; markup in them must show as typed.
    void serviceTextsShowLiterally()
    {
        QJsonObject row = resultRow(1, QStringLiteral("<b>x</b>.tif"));
        row["library_name"] = QStringLiteral("<i>lib</i>");
        row["device_name"] = QStringLiteral("<img src=x>pc");
        auto card = makeCard(row);
        QCOMPARE(nameButton(*card)->text(), QStringLiteral("<b>x</b>.tif"));
        // Tool tips need a check of their own: Qt guesses whether their text is rich, so markup
        // can be rendered there even though the button shows it as typed.
        QCOMPARE(shownToolTip(nameButton(*card)->toolTip()), QStringLiteral("<b>x</b>.tif（点击复制文件名）"));
        const QList<QLabel*> labels = card->findChildren<QLabel*>();
        // With exactly one label on the card, index 0 below is sure to be the one with the website
        // name.
        QCOMPARE(labels.size(), 1);
        // A QLabel guesses the format by default, so plain text has to be set explicitly for
        // markup to stay visible.
        QCOMPARE(labels[0]->textFormat(), Qt::PlainText);
        QCOMPARE(labels[0]->text(), QStringLiteral("<i>lib</i>"));
        QCOMPARE(shownToolTip(labels[0]->toolTip()), QStringLiteral("<img src=x>pc · <i>lib</i>"));

        row["name"] = QStringLiteral("<u>y</u>");
        card->setResult(QString(), row);
        QCOMPARE(shownToolTip(nameButton(*card)->toolTip()), QStringLiteral("<u>y</u>（点击复制文件名）"));
    }

    void exactMatchesCarryTheOutline()
    {
        QJsonObject row = resultRow(1);
        row["match_type"] = "similar";
        auto card = makeCard(row);
        // Grabs the card anew on each call, so the same check serves before and after the
        // re-binding. It samples one pixel in from the left edge at half height; white fails
        // because its red is 255, while a blue outline passes.
        const auto outlined = [&card] {
            const QImage image = card->grab().toImage();
            const QColor edge = image.pixelColor(1, image.height() / 2);
            return edge.blue() > 200 && edge.red() < 140;
        };
        QVERIFY(!outlined());
        row["match_type"] = "match";
        card->setResult(QString(), row);
        QVERIFY(outlined());
    }

    // The name pill has room for the whole ink of its text, drawn centred as the style draws it: neither the
    // top of a Chinese character (from a fallback font taller than the pill's own) nor an underscore is cut off.
    void nameIsNotClipped()
    {
        QJsonObject row = resultRow(1);
        // Chosen for its extremes: descenders and underscores reach low, the Chinese characters
        // reach high.
        row["name"] = QStringLiteral("pattern_gjpqy_布样.png");
        auto card = makeCard(row);
        QPushButton* name = nameButton(*card);
        // The geometry read below is only final once the window has been laid out and exposed.
        QVERIFY(QTest::qWaitForWindowExposed(card.get(), zoravi::test::HangGuardMs));
        const QFontMetrics metrics(name->font());
        QStyleOptionButton option;
        option.initFrom(name);
        const QRect area = name->style()->subElementRect(QStyle::SE_PushButtonContents, &option, name);
        // Centres the line in the contents area and goes down by the ascent: a top of 4, heights
        // of 20 and 16 and an ascent of 12 give 4 + 2 + 12 = 18.
        const int baseline = area.top() + (area.height() - metrics.height()) / 2 + metrics.ascent();
        // boundingRect() measures from the baseline, with negative values above it; the shift
        // turns that into button coordinates.
        const QRect ink = metrics.boundingRect(name->text()).translated(0, baseline);
        // The ink may reach into the padding, since the limit is the whole button and not the
        // contents area. bottom() is the last row covered, hence the strict comparison with the
        // height.
        QVERIFY2(ink.top() >= 0 && ink.bottom() < name->height(),
                 qPrintable(QStringLiteral("ink %1..%2 in a pill of %3").arg(ink.top()).arg(ink.bottom()).arg(name->height())));
    }

    void originalSiteOnlyWhereOffered()
    {
        auto card = makeCard(resultRow(1));
        QSignalSpy sources(card.get(), &ResultCard::sourceRequested);
        auto* site = card->findChild<QPushButton*>(QStringLiteral("websiteOriginalSite"));
        QVERIFY(site->isVisible());
        QCOMPARE(site->accessibleName(), QStringLiteral("打开原网站"));
        QTest::mouseClick(site, Qt::LeftButton);
        QCOMPARE(sources.size(), 1);

        QJsonObject hidden = resultRow(2);
        hidden["library_name"] = "Patternbank";
        // The pointer found earlier is used again, so re-binding has to hide the existing button
        // and not replace it.
        card->setResult(QString(), hidden);
        QVERIFY(!site->isVisible());
    }

    // The download control on the card shows the service's refusal as it was sent, markup included.
    void aServiceRefusalShowsLiterallyOnTheDownloadControl()
    {
        QVERIFY(m_account->signIn());
        QJsonObject row = resultRow(5);
        row["can_download"] = true;
        // The path joins the search id and the ref, so the card needs both setSearch() and its row
        // before the click, or the request would miss the scripted reply.
        const QByteArray grant = "/api/material-library/searches/" + SearchId.toLatin1() + "/downloads/"
            + ref(5).toLatin1();
        m_account->server().route("POST", grant,
                                  test::HttpResponse::json(403, R"({"detail":"<b>额度不足</b> & 请充值"})"));
        auto card = makeCard(row);
        card->setSearch(SearchId);
        auto* primary = card->findChild<QToolButton*>(QStringLiteral("websiteDownloadPrimary"));
        QVERIFY(primary && primary->isVisible());
        QTest::mouseClick(primary, Qt::LeftButton);
        // The reply arrives through the event loop, hence the polling. Both the tags and the bare
        // & must survive as sent.
        QTRY_COMPARE(shownToolTip(primary->toolTip()), QStringLiteral("<b>额度不足</b> & 请充值"));
    }

private:
    // Declared first and so destroyed last, after the controller that was given its path.
    QTemporaryDir m_folder;
    std::unique_ptr<test::ScriptedAccount> m_account;
    std::unique_ptr<DownloadController> m_downloads;
};

ZORAVI_TEST_MAIN(TestResultCard)
#include "tst_result_card.moc"
