// Expired rows leaving the store of a running service, with its clock moved: tokens, sessions, searches and their
// result rows go at start and on the sweep's interval, rows still valid stay.
#include "service/jobs/expiry_sweeper.h"
#include "test_database.h"
#include "service/app/http_service.h"
#include "service/jobs/material_library.h"
#include "service/store/transfer_tasks.h"
#include "support/material_pictures.h"
#include "support/test_main.h"

#include <QDateTime>
#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace zoravi::service;

// The test slots run on one object, so the data folder and the clock carry over from one to the
// next. Each slot starts its own service, fills its tables through the service's classes, moves
// m_now forward and counts what a finished pass has left.
class TestExpirySweeper : public QObject {
    Q_OBJECT

private:
    // Opens the service without listening, so a test can still add rows before listen() sets off
    // the first pass. Null when open() fails.
    std::unique_ptr<HttpService> start(qint64 sweepMs)
    {
        ServiceConfig config;
        config.dataDir = m_dir.filePath(QStringLiteral("data"));
        zoravi::test::useTestDatabase(config);
        config.port = 0;
        config.passwordCost.log2N = 10;
        // The service asks for the time through this lambda, so assigning m_now moves the clock of
        // a running service. The lambda holds this, so the service must not outlive the test
        // object.
        config.now = [this] { return m_now; };
        config.expirySweepMs = sweepMs;
        auto service = std::make_unique<HttpService>(config);
        if (!service->open())
            return nullptr;
        return service;
    }

    ExpirySweeper* sweeper(HttpService& service)
    {
        return service.findChild<ExpirySweeper*>(QStringLiteral("expirySweeper"));
    }

    // Rows of a table, and of those the ones whose expiry has passed at the service's clock.
    int count(Store& store, const QString& table, const QString& where = QStringLiteral("1 = 1"))
    {
        QSqlQuery query = store.prepare(QStringLiteral("SELECT COUNT(*) FROM %1 WHERE %2").arg(table, where));
        // A failed query gives -1, which no expected count equals, so it can't pass for an empty
        // table.
        if (!store.exec(query) || !query.next())
            return -1;
        return query.value(0).toInt();
    }
    int expired(Store& store, const QString& table)
    {
        // The comparison includes the current second: a row with expires_at equal to m_now counts
        // as expired.
        return count(store, table, QStringLiteral("expires_at <= %1").arg(m_now));
    }

    // Waits until a pass that began at the current clock has finished.
    bool sweptNow(HttpService& service)
    {
        QSignalSpy passes(sweeper(service), &ExpirySweeper::passFinished);
        // A pass already running may have begun before the clock was moved, so its end proves
        // nothing and a second one is awaited. The passes come from the interval timer, so this
        // suits only a service started with a short sweepMs.
        const bool wasRunning = sweeper(service)->running();
        return passes.wait(zoravi::test::HangGuardMs) && (!wasRunning || passes.wait(zoravi::test::HangGuardMs));
    }

    // A pass started now (after the one running, if any), to its end.
    bool passNow(HttpService& service)
    {
        QSignalSpy passes(sweeper(service), &ExpirySweeper::passFinished);
        // Lets a running pass end first, since it may have read the older clock; the pass started
        // below then sees the current m_now. Tests with an hour's interval use this instead of
        // waiting for the timer.
        if (sweeper(service)->running() && !passes.wait(zoravi::test::HangGuardMs))
            return false;
        passes.clear();
        sweeper(service)->runPass();
        // wait() counts only signals that arrive while it runs, so this relies on passFinished
        // coming from the event loop after runPass() has returned.
        return passes.wait(zoravi::test::HangGuardMs);
    }

    QTemporaryDir m_dir;
    // In seconds, and not reset between slots: the first one leaves it forty days ahead. Tests
    // therefore reckon from the value they find, not from the real time.
    qint64 m_now = QDateTime::currentSecsSinceEpoch();

private slots:
    void expiredRowsGoAndLiveOnesStay()
    {
        const QString pictures = m_dir.filePath(QStringLiteral("pictures"));
        QVERIFY(QDir().mkpath(pictures));
        // Three pictures with the same tag, so that the one search below leaves exactly three
        // result rows.
        for (int i = 1; i <= 3; ++i) {
            const QString error = zoravi::test::writeMaterialPicture(
                pictures + QStringLiteral("/rose-%1.jpg").arg(i),
                zoravi::test::continuousTonePicture(quint32(i), QSize(64, 48)), {}, QStringLiteral("rose"));
            QVERIFY2(error.isEmpty(), qPrintable(error));
        }
        const qint64 started = m_now;
        qint64 user = 0;
        {
            // At 50 ms the timer starts passes by itself during this block. The block's end
            // destroys the service before another one opens the same data.
            auto service = start(50);
            QVERIFY(service);
            Store& store = service->store();
            Accounts& accounts = service->accounts();
            QString error;
            user = accounts.addUser({ "ann", "a long enough password", "", "", "", 0 }, &error).value_or(0);
            QVERIFY2(user > 0, qPrintable(error));
            QVERIFY(service->listen());
            MaterialLibrary library(store);
            QVERIFY(library.prepare());
            QVERIFY(library.addFolder(pictures, QStringLiteral("roses")));

            // More access tokens than two batches, a remembered sign-in and a search with results.
            QVERIFY(store.transaction());
            // One transaction around the loop spares a commit for each token. The 200 beyond two
            // full batches make the sweep go on after its second batch.
            for (int i = 0; i < 2 * ExpirySweeper::BatchRows + 200; ++i)
                QVERIFY(!accounts.issueAccessToken(user).isEmpty());
            QVERIFY(store.commit());
            const QByteArray signedIn = accounts.issueAccessToken(user);
            const std::optional<AccessGrant> grant = accounts.authenticate(signedIn);
            QVERIFY(grant);
            const std::optional<TokenGrant> remembered = accounts.createDesktopSession(*grant, signedIn);
            QVERIFY(remembered);
            const std::optional<SearchRecord> search = library.runTagSearch(user, QStringLiteral("rose"), 10);
            QVERIFY(search);
            QCOMPARE(count(store, "material_search_results"), 3);

            // Past the access tokens' lifetime: they go on the sweep's interval; the rest is still valid.
            m_now += service->config().accessTokenSeconds + 60;
            // Issued after the clock moved, so it is the one access token still valid and the
            // single row expected below.
            const QByteArray fresh = accounts.issueAccessToken(user);
            QVERIFY(sweptNow(*service));
            QCOMPARE(expired(store, "access_tokens"), 0);
            QCOMPARE(count(store, "access_tokens"), 1);
            QVERIFY(accounts.authenticate(fresh));
            QCOMPARE(count(store, "refresh_tokens"), 1);
            QCOMPARE(count(store, "desktop_sessions"), 1);
            QCOMPARE(count(store, "material_searches"), 1);
            QCOMPARE(count(store, "material_search_results"), 3);
            // Resumed only after the counts, because resuming rotates the refresh token and so
            // writes to a table counted above.
            QVERIFY(accounts.resumeDesktopSession(remembered->refreshToken));
        }

        // Forty days later, a restart: what ran out goes at start, before any interval.
        m_now = started + 40 * 24 * 3600;
        // With an interval of an hour, the pass seen below is the one that listen() starts, not
        // one from the timer.
        auto service = start(3600 * 1000);
        QVERIFY(service);
        Store& store = service->store();
        // Issued before listen(), so the starting pass meets a live row among the expired ones and
        // has to spare it.
        const QByteArray live = service->accounts().issueAccessToken(user);
        QVERIFY(service->listen());
        QVERIFY(sweeper(*service) && sweeper(*service)->running());
        // The pass is still running here and ends in the event loop, so a spy attached now can't
        // miss its signal.
        QSignalSpy finished(sweeper(*service), &ExpirySweeper::passFinished);
        QVERIFY(finished.wait(zoravi::test::HangGuardMs));
        QCOMPARE(count(store, "access_tokens"), 1);
        QVERIFY(service->accounts().authenticate(live));
        QCOMPARE(count(store, "refresh_tokens"), 0);
        QCOMPARE(count(store, "desktop_sessions"), 0);
        QCOMPARE(count(store, "material_searches"), 0);
        QCOMPARE(count(store, "material_search_results"), 0);
        // What never expires stays.
        QCOMPARE(count(store, "users"), 1);
        QCOMPARE(count(store, "materials"), 3);
    }

    // A rotated token keeps its successor, sealed, for as long as the rotation's grace; after that the successor
    // is cleared although the row stays until the token expires.
    void sealedSuccessorsGoAfterTheGrace()
    {
        auto service = start(3600 * 1000);
        QVERIFY(service);
        Store& store = service->store();
        Accounts& accounts = service->accounts();
        QString error;
        const qint64 user = accounts.addUser({ "bea", "a long enough password", "", "", "", 0 }, &error).value_or(0);
        QVERIFY2(user > 0, qPrintable(error));
        QVERIFY(service->listen());
        // Gets the pass begun by listen() out of the way, so that the later ones start at a clock
        // the test has set.
        QVERIFY(passNow(*service));

        const QByteArray signedIn = accounts.issueAccessToken(user);
        const std::optional<AccessGrant> grant = accounts.authenticate(signedIn);
        QVERIFY(grant);
        const std::optional<TokenGrant> remembered = accounts.createDesktopSession(*grant, signedIn);
        QVERIFY(remembered);
        // Rotates the refresh token, which gives one refresh row a successor. The renewal below
        // does the same for one access row, using a token of its own.
        QVERIFY(accounts.resumeDesktopSession(remembered->refreshToken));
        const QByteArray plain = accounts.issueAccessToken(user);
        const std::optional<AccessGrant> plainGrant = accounts.authenticate(plain);
        QVERIFY(plainGrant);
        QVERIFY(accounts.renewAccessToken(*plainGrant, plain));
        const QString sealed = QStringLiteral("successor IS NOT NULL");
        QCOMPARE(count(store, "refresh_tokens", sealed), 1);
        QCOMPARE(count(store, "access_tokens", sealed), 1);
        // Taken before the clock moves, to show later that clearing a successor deletes no row.
        const int refreshRows = count(store, "refresh_tokens");
        const int accessRows = count(store, "access_tokens");

        // The last second of the grace still counts: with a grace of 30 seconds the successor is
        // there at 30 and cleared at 31, since a client may repeat its request until then.
        m_now += service->config().rotationGraceSeconds;
        QVERIFY(passNow(*service));
        QCOMPARE(count(store, "refresh_tokens", sealed), 1);
        QCOMPARE(count(store, "access_tokens", sealed), 1);

        m_now += 1;
        QVERIFY(passNow(*service));
        QCOMPARE(count(store, "refresh_tokens", sealed), 0);
        QCOMPARE(count(store, "access_tokens", sealed), 0);
        QCOMPARE(count(store, "refresh_tokens"), refreshRows);
        QCOMPARE(count(store, "access_tokens"), accessRows);
    }

    // Counts of failed sign-ins go once forgotten; finished transfer tasks, with their diagnostics, after their
    // keeping time once both computers have heard of the end, and after the longest keeping in any case.
    // Unfinished tasks are left to the transfer actions' own expiry.
    void forgottenFailuresAndFinishedTransfersGo()
    {
        auto service = start(3600 * 1000);
        QVERIFY(service);
        Store& store = service->store();
        const ServiceConfig& config = service->config();
        QString error;
        const qint64 user = service->accounts().addUser({ "cai", "a long enough password", "", "", "", 0 }, &error)
                                .value_or(0);
        QVERIFY2(user > 0, qPrintable(error));
        QVERIFY(service->listen());
        QVERIFY(passNow(*service));
        const qint64 started = m_now;

        // The first failure has no wait: its count is forgotten an hour after it.
        service->accounts().recordLoginFailure(LoginSubjects::of(QStringLiteral("user:%1").arg(user), "127.0.0.9"));
        QCOMPARE(count(store, "login_failures"), 2);
        // Here the limit itself is already too late: with a memory of 3600 seconds the rows stay
        // at 3599 and go at 3600, unlike the grace of rotated tokens.
        m_now = started + config.failureMemorySeconds - 1;
        QVERIFY(passNow(*service));
        QCOMPARE(count(store, "login_failures"), 2);
        m_now = started + config.failureMemorySeconds;
        // Recorded at the new clock just before the pass. Two old rows go and two new ones stay,
        // so the total is 2 again and only the subject tells them apart.
        service->accounts().recordLoginFailure(LoginSubjects::of(QStringLiteral("name:ghost"), "127.0.0.8"));
        QVERIFY(passNow(*service));
        QCOMPARE(count(store, "login_failures"), 2);
        QCOMPARE(count(store, "login_failures", "subject LIKE '%127.0.0.8%'"), 2);

        TransferTasks tasks(store);
        const QString sender(32, u'a'), recipient(32, u'b'), absent(32, u'c');
        // All three devices are first seen at started, half a second before the tasks' last
        // update, so this report doesn't count as having heard of the end.
        for (const QString& device : { sender, recipient, absent })
            QVERIFY(tasks.saveDevice({ device, user, QStringLiteral("电脑"), {}, started }));
        const auto task = [&](const QString& id, const QString& to, const char* state) {
            TransferTask record;
            record.id = id;
            record.sender = sender;
            record.recipient = to;
            record.senderUser = user;
            record.recipientUser = user;
            record.name = QStringLiteral("布样.tif");
            record.size = 1;
            record.state = QLatin1String(state);
            record.transportMode = QStringLiteral("auto");
            record.created = started;
            // The half second puts the end between two whole clock seconds. With a keeping time of
            // 100, the task's age is 99.5 at started + 100 and 100.5 one second later, so the
            // checks below fall clearly on either side of the limit.
            record.updated = double(started) + 0.5;
            return tasks.insertTask(record);
        };
        const QString heard(32, u'1'), unheard(32, u'2'), running(32, u'3');
        // One task for each case: ended with both computers heard from, ended with a recipient
        // that stays silent, and not ended at all.
        QVERIFY(task(heard, recipient, "completed") && task(unheard, absent, "cancelled")
                && task(running, recipient, "accepted"));
        QStringList events;
        // More events than one batch holds, so removing this task's diagnostics takes more than a
        // single batch.
        for (int i = 0; i < ExpirySweeper::BatchRows + 20; ++i)
            events << QStringLiteral("{\"n\":%1}").arg(i);
        QCOMPARE(tasks.addDiagnostics(heard, sender, started, events, int(events.size())), int(events.size()));
        QCOMPARE(tasks.addDiagnostics(unheard, sender, started, events.mid(0, 3), 512), 3);
        // Heartbeats after the tasks ended, from all but the absent computer.
        for (const QString& device : { sender, recipient })
            QVERIFY(tasks.saveDevice({ device, user, QStringLiteral("电脑"), {}, started + 10 }));

        m_now = started + config.finishedTransferSeconds;
        QVERIFY(passNow(*service));
        QCOMPARE(count(store, "transfer_tasks"), 3);
        m_now += 1;
        QVERIFY(passNow(*service));
        QVERIFY(!tasks.task(heard));
        QVERIFY(tasks.task(unheard) && tasks.task(running));
        // The three left belong to the unheard task; those of the removed task went with it, past
        // the first batch too.
        QCOMPARE(count(store, "transfer_diagnostics"), 3);

        // The same half-second margin at the longer limit: the unheard task survives this pass and
        // goes one second later, though its recipient never reported again.
        m_now = started + config.finishedTransferMaxSeconds;
        QVERIFY(passNow(*service));
        QVERIFY(tasks.task(unheard));
        m_now += 1;
        QVERIFY(passNow(*service));
        QVERIFY(!tasks.task(unheard));
        QCOMPARE(count(store, "transfer_diagnostics"), 0);
        // As old as the other two, so only its unfinished state keeps it.
        QVERIFY(tasks.task(running));
        // Removing tasks leaves their devices in place, the silent one included.
        QCOMPARE(count(store, "transfer_devices"), 3);
    }
};

ZORAVI_TEST_GUILESS_MAIN(TestExpirySweeper)
#include "tst_expiry_sweeper.moc"
