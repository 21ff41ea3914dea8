// The material library over real HTTP: a folder of continuous-tone JPEGs added as a library, an image search that
// finds the re-posted copy first, its recovery by client request id, long polls held until the search moves on,
// tag search by words, shared fields, previews, original-site notes, the administrator's metadata pass, and the
// checks of tokens, owners and bodies.
#include "service_program.h"
#include "test_database.h"
#include "service/app/http_service.h"
#include "service/jobs/material_library.h"
#include "service/jobs/perceptual_hash.h"
#include "support/material_pictures.h"
#include "support/test_main.h"

#include <QDir>
#include <QHttpMultiPart>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace zoravi::service;
using zoravi::test::continuousTonePicture;
using zoravi::test::nearDuplicateJpeg;
using zoravi::test::writeMaterialPicture;

namespace {

// Wider than the 256 pixels of a small preview, so the preview test can tell a reduced picture
// (256x192) from the large one, which comes back at this full size.
const QSize PictureSize(320, 240);
// The pictures are numbered from 1 to this count and the number also seeds the picture, so any
// test can make picture 3 again without reading it from disk. The tag search rows list the six
// file names in full, so they have to change with this count.
constexpr int PictureCount = 6;

// What is left of a reply once its QNetworkReply is given up. The default status 0 is no HTTP
// status, so a request that timed out fails the first status check made on it.
struct LibraryAnswer {
    int status = 0;
    QByteArray body;
    QByteArray contentType;
    // A body that is not a JSON object gives an empty object. Lookups in it then yield empty
    // values, and the comparison in the test fails instead of the program.
    QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
};

// Makes ids of one repeated character: 32 long for client request ids, 64 long for revisions and
// refs. Tests that create searches use different fill characters, because the same user sending
// the same request id again is given the earlier search.
QString hexId(char fill, int length)
{
    return QString(length, QLatin1Char(fill));
}

}  // namespace

// One service instance is shared by all tests and runs on the test's own thread, so it can answer
// only while an event loop is running. Qt Test calls the slots in the order of their declaration,
// and the order matters: the image search test leaves its search id and first ref in members that
// the shared fields, preview and source tests read.
class TestMaterialLibrary : public QObject {
    Q_OBJECT

private slots:
    // Builds the picture folder, starts the service on an empty data folder, creates two users and
    // fills the library directly through MaterialLibrary on the service's own store. A failed
    // check here stops the whole run, since every HTTP test needs these pieces.
    void initTestCase()
    {
        // Six unrelated pictures; two carry notes.
        m_pictures = m_dir.filePath("library/Patterns");
        // mkpath makes the missing parents too, so this one call creates both the picture folder
        // and its subfolder.
        QVERIFY(QDir().mkpath(m_pictures + "/sub"));
        // Picture 2 gets a link and tags, picture 4 tags only, and picture 5 goes into the
        // subfolder. Later counts rest on this: one picture with a link, two with tags, and a
        // total of six only if subfolders are walked.
        for (int i = 1; i <= PictureCount; ++i) {
            const QString url = i == 2 ? QStringLiteral("https://example.com/pattern/2") : QString();
            const QString tags = i == 2 ? QStringLiteral("Floral rose 玫瑰") : i == 4 ? QStringLiteral("geometric 100%_off") : QString();
            const QString folder = i == 5 ? m_pictures + "/sub" : m_pictures;
            const QString error = writeMaterialPicture(folder + QStringLiteral("/picture-%1.jpg").arg(i),
                                                       continuousTonePicture(quint32(i), PictureSize), url, tags);
            QVERIFY2(error.isEmpty(), qPrintable(error));
        }
        QFile notPicture(m_pictures + "/readme.txt");
        QVERIFY(notPicture.open(QIODevice::WriteOnly));
        notPicture.write("not a picture");
        notPicture.close();
        QFile broken(m_pictures + "/broken.png");
        QVERIFY(broken.open(QIODevice::WriteOnly));
        broken.write("\x89PNG but nothing more");
        broken.close();

        ServiceConfig config;
        config.dataDir = m_dir.filePath("data");
        zoravi::test::useTestDatabase(config);
        // Port 0 lets the system pick a free port, so parallel runs do not collide. The requests
        // ask the service for the port it really got.
        config.port = 0;
        // A cost of 2^10 = 1024 keeps the hashing of the two passwords below short.
        config.passwordCost.log2N = 10;
        m_service = std::make_unique<HttpService>(config);
        // The order is open, then users and tokens, then listen, so both accounts exist before the
        // first request can arrive.
        QVERIFY2(m_service->open(), qPrintable(m_service->error()));
        QString error;
        // A user that could not be added becomes id 0, which the check below refuses. The first
        // user must get id 1; the metadata test relies on this account being the administrator and
        // on the second one not being it.
        m_admin = m_service->accounts().addUser({ "admin", "a long enough password", "", "", "", 0 }, &error).value_or(0);
        m_other = m_service->accounts().addUser({ "bob", "a long enough password", "", "", "", 0 }, &error).value_or(0);
        QVERIFY2(m_admin == 1 && m_other > 1, qPrintable(error));
        m_adminToken = m_service->accounts().issueAccessToken(m_admin);
        m_otherToken = m_service->accounts().issueAccessToken(m_other);
        QVERIFY2(m_service->listen(), qPrintable(m_service->error()));

        // Works on the same store as the running service, so the pictures added here are the ones
        // the HTTP searches find.
        MaterialLibrary library(m_service->store());
        QVERIFY2(library.prepare(), qPrintable(library.error()));
        const auto added = library.addFolder(m_pictures, QStringLiteral("花瓣网"));
        QVERIFY2(added, qPrintable(library.error()));
        // All six count, including picture 5 in the subfolder.
        QCOMPARE(added->added, PictureCount);
        QCOMPARE(added->skipped, 1);  // the PNG that does not decode; the text file is no picture at all
        QCOMPARE(added->libraryName, QStringLiteral("花瓣网"));
        // The folder again, under another name: the same library, which keeps the name results show.
        const auto again = library.addFolder(m_pictures, QStringLiteral("别名"));
        QVERIFY(again);
        // Nothing is added the second time, because the pictures are already known. Without this,
        // each repeated run over a folder would double the search results.
        QCOMPARE(again->added, 0);
        QCOMPARE(again->libraryId, added->libraryId);
        QCOMPARE(again->libraryName, QStringLiteral("花瓣网"));
    }

    // Ends the service while the temporary folder and the network manager still exist, rather than
    // leaving it to the destruction of the test object.
    void cleanupTestCase() { m_service.reset(); }

    // Checks the premise of the image search without any HTTP: a copy stays within MatchDistance
    // of its source, while two different pictures lie beyond it. If this fails, failures in the
    // search test come from the hash or the test pictures and not from the service.
    void unrelatedPicturesLieFarApart()
    {
        QList<QImage> pictures;
        QList<quint64> hashes;
        for (int i = 1; i <= PictureCount; ++i) {
            pictures << continuousTonePicture(quint32(i), PictureSize);
            hashes << perceptualHash(pictures.last()).value();
        }
        for (int i = 0; i < PictureCount; ++i) {
            // The copy is hashed from its encoded bytes and the source from the image in memory,
            // so the distance includes the loss of the JPEG encoding at factor 0.7.
            const auto copy = perceptualHashOfBytes(nearDuplicateJpeg(pictures[i], 0.7));
            QVERIFY(copy);
            QVERIFY2(hashDistance(*copy, hashes[i]) <= MaterialLibrary::MatchDistance,
                     qPrintable(QString::number(hashDistance(*copy, hashes[i]))));
            // Starting at i + 1 takes each pair once: 6 * 5 / 2 = 15 pairs for six pictures. The
            // numbers in the failure message count from 0, so "0 2" means pictures 1 and 3.
            for (int j = i + 1; j < PictureCount; ++j) {
                QVERIFY2(hashDistance(hashes[i], hashes[j]) > MaterialLibrary::MatchDistance,
                         qPrintable(QStringLiteral("%1 %2: %3").arg(i).arg(j).arg(hashDistance(hashes[i], hashes[j]))));
            }
        }
    }

    // Uploads a near copy of picture 3 and expects that picture as the first result. The second
    // half checks that a search belongs to the user who made it, and the end stores its id and
    // first ref for later tests.
    void imageSearchFindsTheRepostedCopyFirst()
    {
        const QByteArray query = nearDuplicateJpeg(continuousTonePicture(3, PictureSize), 0.7);
        const QString request = hexId('3', 32);
        const LibraryAnswer submitted = upload(m_otherToken, query, "image/jpeg", "ultra", request);
        QCOMPARE(submitted.status, 200);
        const QString id = submitted.json().value("search_id").toString();
        QCOMPARE(id.size(), 32);
        QCOMPARE(submitted.json().value("search_mode").toString(), QStringLiteral("ultra"));

        const QJsonObject reply = waitForCompletion(m_otherToken, id);
        QCOMPARE(reply.value("search_id").toString(), id);
        QCOMPARE(reply.value("search_mode").toString(), QStringLiteral("ultra"));
        QCOMPARE(reply.value("complete").toBool(), true);
        QCOMPARE(reply.value("revision").toString().size(), 64);
        const QJsonArray results = reply.value("results").toArray();
        QVERIFY(!results.isEmpty());
        const QJsonObject first = results.first().toObject();
        QCOMPARE(first.value("name").toString(), QStringLiteral("picture-3.jpg"));
        QCOMPARE(first.value("match_type").toString(), QStringLiteral("match"));
        QCOMPARE(first.value("library_name").toString(), QStringLiteral("花瓣网"));
        QCOMPARE(first.value("library_id").toString().size(), 32);
        QCOMPARE(first.value("ref").toString().size(), 64);
        QCOMPARE(first.value("search_mode").toString(), QStringLiteral("ultra"));
        QVERIFY(first.value("search_settings").isObject());
        QVERIFY(!first.value("device_name").toString().isEmpty());
        // Other pictures may appear among the results, but only picture 3 may be called a match.
        // The name is what tells the rows apart here.
        for (const QJsonValue& row : results) {
            if (row.toObject().value("name") != first.value("name"))
                QVERIFY(row.toObject().value("match_type").toString() != QLatin1String("match"));
        }

        // The same client request again, and its recovery, name the same search; nobody else finds it.
        QCOMPARE(upload(m_otherToken, query, "image/jpeg", "ultra", request).json().value("search_id").toString(), id);
        const LibraryAnswer recovered = get(m_otherToken, "/api/material-library/search-requests/" + request);
        QCOMPARE(recovered.status, 200);
        QCOMPARE(recovered.json().value("search_id").toString(), id);
        QCOMPARE(recovered.json().value("search_mode").toString(), QStringLiteral("ultra"));
        // Another user's request gets 404, the same answer as the unknown id on the next line, so
        // the reply does not reveal that the search exists. That holds for the administrator as
        // well.
        QCOMPARE(get(m_adminToken, "/api/material-library/search-requests/" + request).status, 404);
        QCOMPARE(get(m_otherToken, "/api/material-library/search-requests/" + hexId('9', 32)).status, 404);
        QCOMPARE(get(m_adminToken, "/api/material-library/searches/" + id).status, 404);
        // Read by the shared fields, preview and source tests. These two lines come after all
        // checks, so a failure above leaves both members empty.
        m_imageSearch = id;
        m_firstRef = first.value("ref").toString();
    }

    // Each row spoils one thing and keeps the rest valid, so the status can only come from that
    // one thing. The row without a token is otherwise correct and must give 401; the others are
    // signed in and must give 400.
    void uploadsAreChecked_data()
    {
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<QByteArray>("type");
        QTest::addColumn<QByteArray>("mode");
        QTest::addColumn<QString>("request");
        QTest::addColumn<int>("status");
        const QString good = hexId('a', 32);
        QTest::newRow("no token") << false << QByteArray("image/jpeg") << QByteArray("ultra") << good << 401;
        QTest::newRow("mode") << true << QByteArray("image/jpeg") << QByteArray("fast") << good << 400;
        // The right length but with upper case A: request ids are accepted in lower case only.
        QTest::newRow("request id upper case") << true << QByteArray("image/jpeg") << QByteArray("pro") << hexId('A', 32) << 400;
        // 31 characters, one less than the 32 a request id needs.
        QTest::newRow("request id short") << true << QByteArray("image/jpeg") << QByteArray("pro") << hexId('a', 31) << 400;
        QTest::newRow("not an image type") << true << QByteArray("text/plain") << QByteArray("pro") << good << 400;
    }

    void uploadsAreChecked()
    {
        QFETCH(bool, signedIn);
        QFETCH(QByteArray, type);
        QFETCH(QByteArray, mode);
        QFETCH(QString, request);
        QFETCH(int, status);
        // The body starts like a JPEG but is none. That does not disturb the rows, because each is
        // refused with an error status, while a picture that merely fails to decode is accepted at
        // first.
        QCOMPARE(upload(signedIn ? m_otherToken : QByteArray(), "\xff\xd8 bytes", type, mode, request).status, status);
    }

    void oversizeAndMalformedUploadsAreRefused()
    {
        // 24 MiB is 24 * 1048576 = 25165824 bytes, so this picture alone is one byte more, before
        // the form around it is counted.
        const LibraryAnswer big = upload(m_otherToken, QByteArray(25165825, 'x'), "image/jpeg", "ultra", hexId('b', 32));
        QCOMPARE(big.status, 413);
        // Well-formed JSON, but this address takes a multipart form.
        LibraryAnswer plain = send("POST", "/api/material-library/searches", m_otherToken, "{\"file\":1}", "application/json");
        QCOMPARE(plain.status, 400);
        // The part is opened with the boundary b, but the closing --b-- is missing, so the form is
        // cut short.
        plain = send("POST", "/api/material-library/searches", m_otherToken,
                     "--b\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nno end", "multipart/form-data; boundary=b");
        QCOMPARE(plain.status, 400);
    }

    // The upload is answered with 200 because its form and declared type are in order. That the
    // bytes are no picture shows only when the search runs, so the failure arrives through the
    // status of the search and not as an HTTP error.
    void aQueryThatDoesNotDecodeEndsTheSearch()
    {
        const LibraryAnswer submitted = upload(m_otherToken, "not really a jpeg", "image/jpeg", "pro", hexId('c', 32));
        QCOMPARE(submitted.status, 200);
        const QJsonObject reply = waitForCompletion(m_otherToken, submitted.json().value("search_id").toString());
        QCOMPARE(reply.value("status").toString(), QStringLiteral("failed"));
        QCOMPARE(reply.value("results").toArray().size(), 0);
    }

    // Covers the three ways a poll can end: the wait runs out, the given revision is already out
    // of date, or the search changes during the hold. The search is created directly in the store
    // without a picture, so it stays running until the test completes it.
    void heldPollAnswersWhenTheSearchMovesOn()
    {
        MaterialLibrary library(m_service->store());
        const auto search = library.createImageSearch(m_other, hexId('d', 32), QStringLiteral("ultra"));
        QVERIFY(search);
        const QString path = "/api/material-library/searches/" + search->id;

        // Nothing new: the reply waits, then answers with the same revision once the wait is over.
        const QElapsedTimer started = startedTimer();
        // start() returns at once, unlike get(), which would block until the reply is there and
        // leave no chance to look at it during the hold.
        QNetworkReply* held = start("GET", path + "?after=" + search->revision + "&wait=2", m_otherToken);
        QTest::qWait(600);
        QVERIFY(!held->isFinished());
        QTRY_VERIFY_WITH_TIMEOUT(held->isFinished(), zoravi::test::HangGuardMs);
        // The wait is 2 seconds; 1900 ms leaves 100 ms for timer inaccuracy while still ruling out
        // an early answer.
        QVERIFY(started.elapsed() >= 1900);
        QCOMPARE(finish(held).json().value("revision").toString(), search->revision);

        // An older revision is answered at once; a change ends a long hold long before its wait.
        QCOMPARE(get(m_otherToken, path + "?after=" + hexId('0', 64) + "&wait=20").json().value("status").toString(),
                 QStringLiteral("running"));
        held = start("GET", path + "?after=" + search->revision + "&wait=20", m_otherToken);
        QTest::qWait(300);
        QVERIFY(!held->isFinished());
        // The change is made through this separate library object and not by a request, so the
        // held poll has to learn of it without any client sending something.
        QVERIFY(library.completeImageSearch(search->id, quint64(0)));
        QTRY_VERIFY_WITH_TIMEOUT(held->isFinished(), zoravi::test::HangGuardMs);
        const QJsonObject moved = finish(held).json();
        QCOMPARE(moved.value("status").toString(), QStringLiteral("completed"));
        // The revision has to differ after a change, since clients pass it as "after" to wait for
        // the next one.
        QVERIFY(moved.value("revision").toString() != search->revision);
        // A wait that is no number is refused instead of being taken as no wait.
        QCOMPARE(get(m_otherToken, path + "?wait=x").status, 400);
    }

    void aClientThatLeavesAHeldPollDoesNotHurtTheService()
    {
        MaterialLibrary library(m_service->store());
        const auto search = library.createImageSearch(m_other, hexId('e', 32), QStringLiteral("ultra"));
        QVERIFY(search);
        QNetworkReply* held = start("GET", "/api/material-library/searches/" + search->id + "?after=" + search->revision
                                        + "&wait=1", m_otherToken);
        QTest::qWait(200);
        // Abort closes the connection about 200 ms into a hold of one second, so the service still
        // has the hold pending when its client is gone.
        held->abort();
        held->deleteLater();
        // 200 + 1300 = 1500 ms, past the one second hold. qWait keeps the event loop running,
        // which the service on this thread needs to reach the end of that hold.
        QTest::qWait(1300);  // the hold ends with its connection gone
        QCOMPARE(get(m_otherToken, "/api/material-library/searches/" + search->id).status, 200);
    }

    // With the header, values common to the rows are sent once in a table, and each row carries an
    // index into it. The test expands every row again and compares it with the plain reply, so the
    // short form must lose nothing.
    void sharedFieldsAreSentWhenAsked()
    {
        const QJsonObject plain = get(m_otherToken, "/api/material-library/searches/" + m_imageSearch).json();
        const LibraryAnswer answer = send("GET", "/api/material-library/searches/" + m_imageSearch, m_otherToken, {}, {},
                                          { { "X-Material-Fields", "shared-v1" } });
        const QJsonObject shared = answer.json();
        QCOMPARE(shared.value("_material_fields_version").toInt(), 1);
        const QJsonArray fields = shared.value("_material_fields").toArray();
        // All rows come from one search, so a single set of shared values is enough.
        QCOMPARE(fields.size(), 1);
        const QJsonArray rows = shared.value("results").toArray();
        QCOMPARE(rows.size(), plain.value("results").toArray().size());
        for (qsizetype i = 0; i < rows.size(); ++i) {
            QJsonObject row = rows.at(i).toObject();
            QVERIFY(!row.contains("search_mode"));
            // take() reads the index and also removes it from the row. Left in place, it would be
            // copied into the expanded row and the comparison with the plain row would fail. An
            // index of 0 picks the first and here only set.
            QJsonObject expanded = fields.at(row.take("_material_fields").toInt()).toObject();
            // The row's own values are laid over the shared ones, so a key found in both takes the
            // value of the row.
            for (auto it = row.begin(); it != row.end(); ++it)
                expanded.insert(it.key(), it.value());
            QCOMPARE(expanded, plain.value("results").toArray().at(i).toObject());
        }
    }

    // The expected names are in sorted order because the test sorts what it finds. An empty list
    // means the search completes with no results, not that it is refused.
    void tagSearchMatchesEveryWordInNamesAndTags_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QStringList>("names");
        QTest::newRow("tag, other case") << "ROSE" << QStringList { "picture-2.jpg" };
        QTest::newRow("two words") << "floral 玫瑰" << QStringList { "picture-2.jpg" };
        // One word is found in the tags and the other in the file name; both count towards the
        // same picture.
        QTest::newRow("word and name") << "geometric picture-4" << QStringList { "picture-4.jpg" };
        // Each word exists, but rose belongs to picture 2 and geometric to picture 4, so no single
        // picture has both.
        QTest::newRow("words of two pictures") << "rose geometric" << QStringList {};
        QTest::newRow("name part") << "picture" << QStringList { "picture-1.jpg", "picture-2.jpg", "picture-3.jpg",
                                                                 "picture-4.jpg", "picture-5.jpg", "picture-6.jpg" };
        // Only the tags of picture 4 contain a percent sign. Taken as a wild card, it would match
        // all six pictures.
        QTest::newRow("wild cards are letters") << "%" << QStringList { "picture-4.jpg" };
        // As a pattern this would match "geometric", with an e, other letters and another e. Taken
        // literally it is found nowhere.
        QTest::newRow("wild cards between letters") << "e%e" << QStringList {};
        QTest::newRow("percent in a tag") << "100%_off" << QStringList { "picture-4.jpg" };
        // The quote must stay part of the searched text. If it ended a string in a query, the
        // condition would be true for every picture.
        QTest::newRow("quote") << "' OR 1=1 --" << QStringList {};
    }

    void tagSearchMatchesEveryWordInNamesAndTags()
    {
        QFETCH(QString, query);
        QFETCH(QStringList, names);
        const LibraryAnswer answer = send("POST", "/api/material-library/tag-searches", m_otherToken,
                                          QJsonDocument(QJsonObject { { "query", query }, { "limit", 200 } }).toJson());
        QCOMPARE(answer.status, 200);
        // The search is read only once, without polling: a tag search is already completed when
        // its submission is answered.
        const QJsonObject reply = get(m_otherToken, "/api/material-library/searches/" + answer.json().value("search_id").toString()).json();
        QCOMPARE(reply.value("status").toString(), QStringLiteral("completed"));
        QCOMPARE(reply.value("search_kind").toString(), QStringLiteral("tags"));
        QStringList found;
        for (const QJsonValue& row : reply.value("results").toArray())
            found << row.toObject().value("name").toString();
        found.sort();
        QCOMPARE(found, names);
    }

    // Each body has one flaw. Leaving out the limit is not one of them, since the source test
    // searches for "rose" without it and gets its result.
    void tagSearchBodiesAreChecked_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("blank query") << QByteArray(R"({"query":"   ","limit":200})");
        QTest::newRow("limit 1.5") << QByteArray(R"({"query":"rose","limit":1.5})");
        QTest::newRow("limit text") << QByteArray(R"({"query":"rose","limit":"200"})");
        QTest::newRow("limit 0") << QByteArray(R"({"query":"rose","limit":0})");
        QTest::newRow("query 513") << QByteArray("{\"query\":\"" + QByteArray(513, 'r') + "\"}");
        QTest::newRow("not JSON") << QByteArray("query=rose");
        // The letters a to q make seventeen words of one letter each, far below the length that
        // the row with 513 characters tests.
        QTest::newRow("seventeen words") << QByteArray(R"({"query":"a b c d e f g h i j k l m n o p q"})");
    }

    void tagSearchBodiesAreChecked()
    {
        QFETCH(QByteArray, body);
        QCOMPARE(send("POST", "/api/material-library/tag-searches", m_otherToken, body).status, 400);
    }

    void previewsAreReducedPicturesOfOwnResults()
    {
        const QString base = "/api/material-library/searches/" + m_imageSearch + "/previews/" + m_firstRef;
        const LibraryAnswer small = get(m_otherToken, base + "?size=small");
        QCOMPARE(small.status, 200);
        QCOMPARE(small.contentType, QByteArray("image/jpeg"));
        const QImage image = QImage::fromData(small.body);
        // 320x240 scaled by 0.8 gives 256x192, so the proportions are kept.
        QCOMPARE(image.size(), QSize(256, 192));
        QCOMPARE(QImage::fromData(get(m_otherToken, base + "?size=large").body).size(), PictureSize);
        QCOMPARE(get(m_otherToken, base + "?size=huge").status, 400);
        // The ref is valid but the search belongs to the other user. The next check is the
        // reverse: the right user and search, with a ref that is not among its results.
        QCOMPARE(get(m_adminToken, base + "?size=small").status, 404);
        QCOMPARE(get(m_otherToken, "/api/material-library/searches/" + m_imageSearch + "/previews/" + hexId('f', 64)
                                       + "?size=small").status, 404);
    }

    // Addresses a picture by a search and a ref from its results, so a user reaches the notes only
    // through a search of their own.
    void sourcesAnswerWithTheNotesOfTheFile()
    {
        // The tag search for "rose" holds picture 2, whose notes carry a link.
        const LibraryAnswer tags = send("POST", "/api/material-library/tag-searches", m_otherToken, R"({"query":"rose"})");
        const QString search = tags.json().value("search_id").toString();
        const QJsonObject row = get(m_otherToken, "/api/material-library/searches/" + search).json()
                                    .value("results").toArray().first().toObject();
        const QString path = "/api/material-library/searches/" + search + "/sources/" + row.value("ref").toString();
        LibraryAnswer source = send("POST", path, m_otherToken, "{}");
        QCOMPARE(source.status, 200);
        QCOMPARE(source.json().value("metadata_status").toString(), QStringLiteral("ready"));
        QCOMPARE(source.json().value("source_url").toString(), QStringLiteral("https://example.com/pattern/2"));
        QCOMPARE(source.json().value("library_name").toString(), QStringLiteral("花瓣网"));
        QCOMPARE(send("POST", path, m_adminToken, "{}").status, 404);
        QCOMPARE(send("POST", path, QByteArray(), "{}").status, 401);
        // Valid JSON, but an array; the body has to be an object.
        QCOMPARE(send("POST", path, m_otherToken, "[1]").status, 400);

        // A picture without a link: "empty".
        const QString other = "/api/material-library/searches/" + m_imageSearch + "/sources/" + m_firstRef;
        // The first result of the image search is picture 3, which was written without link or
        // tags.
        source = send("POST", other, m_otherToken, "{}");
        QCOMPARE(source.json().value("metadata_status").toString(), QStringLiteral("empty"));
        QVERIFY(!source.json().contains("source_url"));
    }

    void theMetadataPassIsTheAdministratorsOnly()
    {
        QCOMPARE(get(m_otherToken, "/api/material-library/metadata/status").status, 403);
        QCOMPARE(send("POST", "/api/material-library/metadata/index", m_otherToken, "{}").status, 403);
        // The answer only confirms the start. The work goes on afterwards, so the test polls the
        // status until the library reports that it is complete.
        const LibraryAnswer index = send("POST", "/api/material-library/metadata/index", m_adminToken, "{}");
        QCOMPARE(index.status, 200);
        QJsonObject library;
        // The comma expression fetches the status anew on each try and then tests "complete". The
        // last fetched object stays in the variable for the checks below.
        QTRY_VERIFY_WITH_TIMEOUT(
            (library = get(m_adminToken, "/api/material-library/metadata/status").json().value("devices").toArray()
                           .first().toObject().value("libraries").toArray().first().toObject(),
             library.value("complete").toBool()),
            zoravi::test::HangGuardMs);
        QCOMPARE(library.value("name").toString(), QStringLiteral("花瓣网"));
        QCOMPARE(library.value("total").toInt(), PictureCount);
        QCOMPARE(library.value("processed").toInt(), PictureCount);
        QCOMPARE(library.value("with_url").toInt(), 1);
        QCOMPARE(library.value("with_tags").toInt(), 2);
        // "Empty" counts pictures without a link, so 6 - 1 = 5. Picture 4 is among them although
        // it has tags, which is why this is not four.
        QCOMPARE(library.value("empty").toInt(), PictureCount - 1);
        QCOMPARE(library.value("errors").toInt(), 0);
        const QJsonObject device = get(m_adminToken, "/api/material-library/metadata/status").json()
                                       .value("devices").toArray().first().toObject();
        QCOMPARE(device.value("ok").toBool(), true);
        QCOMPARE(device.value("total").toInt(), PictureCount);
        QCOMPARE(send("POST", "/api/material-library/metadata/pause", m_adminToken, "{}").status, 200);
    }

    // Runs the service program as its own process with a data folder of its own, so it adds all
    // six pictures although the service in this test already has them.
    void theCommandAddsAFolder()
    {
        QTemporaryDir data;
        QProcess process;
        process.start(zoravi::test::serviceProgram(),
                      QStringList { "add-materials", "--data", data.path(), "--library", "站酷", m_pictures }
                          + zoravi::test::databaseArguments(data.path()));
        QVERIFY(process.waitForFinished(zoravi::test::HangGuardMs));
        const QString output = QString::fromUtf8(process.readAllStandardError());
        QCOMPARE(process.exitCode(), 0);
        QVERIFY2(output.contains(QStringLiteral("added %1 pictures").arg(PictureCount)), qPrintable(output));
        // The folder does not exist, and the command must report that through exit code 1, which
        // scripts can test.
        process.start(zoravi::test::serviceProgram(), { "add-materials", "--data", data.path(), data.filePath("none") });
        QVERIFY(process.waitForFinished(zoravi::test::HangGuardMs));
        QCOMPARE(process.exitCode(), 1);
    }

private:
    // A default-constructed QElapsedTimer is not valid until it is started, so this hands out a
    // running one that can initialize a const variable.
    static QElapsedTimer startedTimer()
    {
        QElapsedTimer timer;
        timer.start();
        return timer;
    }

    // Sends a request without waiting for the reply, which the caller then owns the handling of:
    // it goes to finish(), or is aborted and deleted as in the test of the client that leaves. An
    // empty token or content type leaves the header out entirely, which is how the 401 cases are
    // made.
    QNetworkReply* start(const QByteArray& method, const QString& path, const QByteArray& token,
                         const QByteArray& body = {}, const QByteArray& contentType = "application/json",
                         const QList<QPair<QByteArray, QByteArray>>& headers = {})
    {
        QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_service->port()).arg(path)));
        if (!token.isEmpty())
            request.setRawHeader("Authorization", "Bearer " + token);
        if (!contentType.isEmpty())
            request.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
        for (const auto& [name, value] : headers)
            request.setRawHeader(name, value);
        return m_network.sendCustomRequest(request, method, body);
    }

    // In an event loop that runs without pauses: the service lives on this thread, and between the pauses of a
    // polling wait it would take a large upload in small bites.
    static bool waitUntilFinished(QNetworkReply* reply)
    {
        // Checked first, because a signal emitted before the spy exists would not be seen and the
        // wait would run to its limit.
        if (reply->isFinished())
            return true;
        QSignalSpy finished(reply, &QNetworkReply::finished);
        return finished.wait(zoravi::test::HangGuardMs) || reply->isFinished();
    }

    // Expects a finished reply and may be called once for it, since it schedules the deletion. The
    // returned values are independent of the reply.
    static LibraryAnswer finish(QNetworkReply* reply)
    {
        LibraryAnswer answer;
        answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        answer.body = reply->readAll();
        answer.contentType = reply->header(QNetworkRequest::ContentTypeHeader).toByteArray();
        reply->deleteLater();
        return answer;
    }

    LibraryAnswer send(const QByteArray& method, const QString& path, const QByteArray& token, const QByteArray& body = {},
                       const QByteArray& contentType = "application/json",
                       const QList<QPair<QByteArray, QByteArray>>& headers = {})
    {
        QNetworkReply* reply = start(method, path, token, body, contentType, headers);
        // A timeout gives an answer with status 0, so the calling test fails at its status check.
        if (!waitUntilFinished(reply))
            return {};
        return finish(reply);
    }

    // Passes an empty content type explicitly, as send() would otherwise declare JSON for a
    // request that has no body.
    LibraryAnswer get(const QByteArray& token, const QString& path) { return send("GET", path, token, {}, {}); }

    // Builds the form by hand rather than through send(), because Qt then writes the boundary and
    // the matching content type. The image type and the mode are passed on unchecked, so tests can
    // send wrong ones.
    LibraryAnswer upload(const QByteArray& token, const QByteArray& image, const QByteArray& type, const QByteArray& mode,
                         const QString& clientRequestId)
    {
        auto* form = new QHttpMultiPart(QHttpMultiPart::FormDataType);
        QHttpPart file;
        file.setHeader(QNetworkRequest::ContentDispositionHeader, R"(form-data; name="file"; filename="query.img")");
        file.setHeader(QNetworkRequest::ContentTypeHeader, type);
        file.setBody(image);
        QHttpPart modePart;
        modePart.setHeader(QNetworkRequest::ContentDispositionHeader, R"(form-data; name="search_mode")");
        modePart.setBody(mode);
        QHttpPart idPart;
        idPart.setHeader(QNetworkRequest::ContentDispositionHeader, R"(form-data; name="client_request_id")");
        idPart.setBody(clientRequestId.toUtf8());
        form->append(file);
        form->append(modePart);
        form->append(idPart);
        QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/api/material-library/searches").arg(m_service->port())));
        if (!token.isEmpty())
            request.setRawHeader("Authorization", "Bearer " + token);
        QNetworkReply* reply = m_network.post(request, form);
        // The form must live until the upload is done, as Qt reads from it while sending. As a
        // child of the reply it is deleted together with it.
        form->setParent(reply);
        if (!waitUntilFinished(reply))
            return {};
        return finish(reply);
    }

    // Polls until the status is anything but "running", so it returns for "failed" as well as
    // "completed", and callers check which. An error reply has no such status and also ends the
    // loop at once. On a timeout the object is empty.
    QJsonObject waitForCompletion(const QByteArray& token, const QString& id)
    {
        QJsonObject reply;
        const bool done = QTest::qWaitFor([&] {
            reply = get(token, "/api/material-library/searches/" + id).json();
            return reply.value("status").toString() != QLatin1String("running");
        }, zoravi::test::HangGuardMs);
        return done ? reply : QJsonObject();
    }

    // Declared before the service, so it is destroyed after it and the folder is still there when
    // the service goes.
    QTemporaryDir m_dir;
    QString m_pictures;
    std::unique_ptr<HttpService> m_service;
    QNetworkAccessManager m_network;
    qint64 m_admin = 0;
    qint64 m_other = 0;
    QByteArray m_adminToken;
    QByteArray m_otherToken;
    QString m_imageSearch;
    QString m_firstRef;
};

// The class with Q_OBJECT is declared in a .cpp, so the output of moc has to be included here
// after it. Without that include its meta-object would be missing at link time.
ZORAVI_TEST_MAIN(TestMaterialLibrary)
#include "tst_material_library.moc"
