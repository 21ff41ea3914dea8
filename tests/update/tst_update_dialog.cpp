// The version dialog end to end against scripted loopback servers: manifest checks and their failures, the
// mandatory offer, a real download through the system's curl, the unpack, the installation into "releases/", the
// restart into the stand-in release program, and every failed step leaving neither a staging job nor the lock.
#include "support/loopback_http_server.h"
#include "support/temp_tree.h"
#include "support/test_main.h"
#include "support/zip_writer.h"
#include "update/pending_release.h"
#include "update/release_folder.h"
#include "update/update_check.h"
#include "update/update_dialog.h"
#include "update/update_paths.h"
#include "update_fixtures.h"

#include <QCryptographicHash>
#include <QDir>
#include <QJsonObject>
#include <QLabel>
#include <QLockFile>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>

#include <limits>

using namespace zoravi;
using namespace std::chrono_literals;

namespace {

// The same path that defaultManifestUrl appends to its base address, here served by the loopback
// server.
const QByteArray ManifestPath = "/desktop-updates/stable-v1.json";
const QString OfferedExecutable = QStringLiteral("native/build/account-login/KorvexZoravi-1-0-6.exe");

// Makes repeatable data, so a test can compute the expected bytes again instead of keeping them.
// Byte 10 is 10/5 + 10/2 = 7; byte 508 is 101 + 254 = 355, which the mask reduces to 99. The
// values vary, so misplaced or cut content shows up in a comparison.
QByteArray tone(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i / 5 + (i % 509) / 2) & 0xff);
    return bytes;
}

// Takes scheme, host and port from the running server and sets just the path. The port is part of
// the address rule for loopback, so building the address by hand without it would get the release
// refused.
QUrl urlOf(const test::LoopbackHttpServer& server, const QByteArray& path)
{
    QUrl url = server.baseUrl();
    url.setPath(QString::fromLatin1(path));
    return url;
}

// Hidden entries are listed too, so a leftover whose name starts with a dot is still noticed. A
// folder that does not exist gives an empty list, which callers accept as "nothing left".
QStringList entriesOf(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
}

// The widgets are looked up by object name, so renaming one in the dialog breaks these helpers: a
// missing label would be a null pointer used at once.
QString statusOf(QWidget* dialog) { return dialog->findChild<QLabel*>(QStringLiteral("updateStatus"))->text(); }
QString notesOf(QWidget* dialog) { return dialog->findChild<QLabel*>(QStringLiteral("updateNotes"))->text(); }
QPushButton* actionOf(QWidget* dialog) { return dialog->findChild<QPushButton*>(QStringLiteral("updateAction")); }
// Finds the close button as the first push button that is not the action button. This works while
// the dialog has two push buttons; a third would make the result depend on the child order.
QPushButton* closeOf(QWidget* dialog)
{
    for (QPushButton* button : dialog->findChildren<QPushButton*>())
        if (button != actionOf(dialog))
            return button;
    return nullptr;
}

// A package as the service would publish it: the stand-in program at the release's executable path and some data.
struct Package {
    // The archive bytes as the server sends them. The payload's size and package digest describe
    // exactly these bytes, so a test that replaces them must update both or expect a refusal.
    QByteArray zip;
    // Kept unsigned, so that a test can still edit it. serveManifest signs it at the moment it is
    // published.
    QJsonObject payload;
};

}  // namespace

// Lets a data row carry a function through QTest::addColumn and QFETCH. It has to stand at global
// scope and before its first use. The comma in the type does no harm to the macro because it is
// inside parentheses.
Q_DECLARE_METATYPE(std::function<void(Package&, zoravi::test::LoopbackHttpServer&)>)

class UpdateDialogTest : public QObject {
    Q_OBJECT

private slots:
    // initTestCase runs once before the tests, and init runs before each test function and each of
    // its data rows. No test can therefore rely on files or dialogs from the one before.
    void initTestCase();
    void init();

    void upToDateCheck();
    void silentUpToDateCheckLeavesNoDialog();
    void manifestFailures_data();
    void manifestFailures();
    void manifestOfExactlyTheCapIsRead();
    void newerReleaseIsMandatory();
    void downloadsInstallsAndRestarts();
    void failedStepsLeaveNoJobOrLock_data();
    void failedStepsLeaveNoJobOrLock();
    void retryAfterFailedDownload();
    void failingHostOffersAWayOut();
    void serviceWithoutAReleaseIsNoNetworkFailure();
    void retryAfterAFailedRestartKeepsTheEnvelope();
    void refusedBeforeDownload_data();
    void refusedBeforeDownload();
    void slowUnpackIsStopped();
    void pendingReleaseIsOfferedWithoutManifest();
    void pendingReleaseRecordsThatDoNotCount_data();
    void pendingReleaseRecordsThatDoNotCount();
    void timerInstalledOnceAndChecksSilently();
    void menuTurnsSilentCheckVisible();
    void periodicCheckLeavesOpenOfferAlone();

private:
    update::DialogSettings settings();
    Package makePackage(const test::LoopbackHttpServer& server, const QList<test::ZipEntry>& extra = {});
    void serve(test::LoopbackHttpServer& server, const Package& package);
    void serveManifest(test::LoopbackHttpServer& server, const QJsonObject& payload);
    update::Dialog* offer(test::LoopbackHttpServer& server, const Package& package);
    void verifyNothingLeft();

    // Empty until initTestCase fills it, which is why the tests dereference it without a check.
    // Its public half goes into the dialog settings and its private half signs the envelopes.
    std::optional<test::SigningKey> m_key;
    QByteArray m_program;
    // Counts the dialog's requests to quit. A successful restart asks once, and so does the quit
    // button after a failed download.
    int m_quits = 0;
    // Parent of the dialogs. Qt deletes children with their parent, so a dialog left behind by a
    // test that stopped early goes away when init replaces the window.
    std::unique_ptr<QWidget> m_window;
};

void UpdateDialogTest::initTestCase()
{
    // Must come before any use of updatesRoot. Test mode moves that folder to a test location;
    // without it, init would remove the updates folder of a real installation.
    QStandardPaths::setTestModeEnabled(true);
    m_key = test::makeSigningKey();
    m_program = test::readAll(QStringLiteral(ZORAVI_TEST_RELEASE_PROGRAM));
    // An empty program would still produce a valid package and digest, and the tests would fail
    // much later when nothing starts. Stopping here names the cause.
    QVERIFY(!m_program.isEmpty());
}

void UpdateDialogTest::init()
{
    // The old window goes first, and its dialogs with it, so that none of them is still working in
    // the updates folder while it is removed.
    m_window.reset();
    QVERIFY(QDir(update::updatesRoot()).removeRecursively());
    // The root folder must exist again before the tests run, since some of them create a lock or a
    // plain file directly in it before any dialog does.
    QVERIFY(QDir().mkpath(update::updatesRoot()));
    m_quits = 0;
    m_window = std::make_unique<QWidget>();
    m_window->resize(800, 600);
    m_window->show();
}

// Settings shared by the tests. Each call returns a fresh copy, so a test may change a timeout or
// a program path without touching the others.
update::DialogSettings UpdateDialogTest::settings()
{
    update::DialogSettings settings;
    settings.key = m_key->publicKey;
    // With a minimum of zero the outcome does not depend on how full the disk of the test machine
    // is. refusedBeforeDownload sets its own value to test this check.
    settings.minimumFreeBytes = 0;
    settings.manifestTransferTimeout = 5s;
    settings.manifestDeadline = 8s;
    settings.restartDelay = 10ms;
    // Replaces the real quit, which would end the test program in the middle of a test. The
    // function captures this object, which outlives the dialogs.
    settings.quitApplication = [this] { ++m_quits; };
    return settings;
}

// Builds a package that passes all the checks. The archive is finished first, because the
// payload's digest and size are taken from it. The revision is one above the running build, the
// smallest step that counts as newer. The markup in the notes is there to show that it is
// displayed as plain text.
Package UpdateDialogTest::makePackage(const test::LoopbackHttpServer& server, const QList<test::ZipEntry>& extra)
{
    test::ZipEntry program;
    program.name = OfferedExecutable.toUtf8();
    program.data = m_program;
    program.deflate = true;
    // A second file beside the program. It shows that ordinary content arrives unchanged and is
    // not made executable.
    test::ZipEntry data;
    data.name = "native/lib/palette.bin";
    data.data = tone(300000);
    data.deflate = true;
    Package package;
    package.zip = test::zipArchive(QList<test::ZipEntry>{ program, data } + extra);
    package.payload = test::validPayload(update::buildRevision + 1);
    package.payload.insert("version", "V2.0");
    package.payload.insert("notes", "新增 <b>花型</b> 检查");
    package.payload.insert("executable", OfferedExecutable);
    package.payload.insert("exe_sha256", test::sha256Hex(m_program));
    package.payload.insert("sha256", test::sha256Hex(package.zip));
    package.payload.insert("bytes", package.zip.size());
    package.payload.insert("url", urlOf(server, "/desktop-updates/zoravi-next.zip").toString());
    return package;
}

// Signs the payload as it is now, so a change made to it afterwards is not published. Tests that
// edit the payload call this again.
void UpdateDialogTest::serveManifest(test::LoopbackHttpServer& server, const QJsonObject& payload)
{
    server.route("GET", ManifestPath, test::HttpResponse::json(200, test::signedEnvelope(*m_key, test::compact(payload))));
}

// Publishes manifest and archive together. A test that wants a faulty archive calls this first and
// then sets its own answer for the same path.
void UpdateDialogTest::serve(test::LoopbackHttpServer& server, const Package& package)
{
    serveManifest(server, package.payload);
    test::HttpResponse archive;
    archive.contentType = "application/zip";
    archive.body = package.zip;
    server.route("GET", "/desktop-updates/zoravi-next.zip", archive);
}

// Brings a visible dialog to the point where the release is offered. It returns null when that
// state is not reached in time, because QVERIFY cannot be used in a function that returns a value;
// callers check the pointer. The dialog belongs to the test window.
update::Dialog* UpdateDialogTest::offer(test::LoopbackHttpServer& server, const Package& package)
{
    serve(server, package);
    auto* dialog = new update::Dialog(m_window.get(), urlOf(server, ManifestPath), settings());
    dialog->show();
    dialog->check();
    // qWaitFor keeps the event loop running, which the network reply needs. The limit is a guard
    // against hanging and not an expected duration.
    if (!QTest::qWaitFor([dialog] { return dialog->state() == update::Available; }, zoravi::test::HangGuardMs))
        return nullptr;
    return dialog;
}

// Checks the two things a finished or failed update must give up: its job folder under staging and
// the update lock.
void UpdateDialogTest::verifyNothingLeft()
{
    QVERIFY(entriesOf(update::updatesRoot() + "/staging").isEmpty());
    // Tries to take the lock through a separate object without waiting, so a lock still held by
    // the dialog fails at once. If it is taken here, it is released again when this object goes
    // out of scope.
    QLockFile lock(update::updatesRoot() + "/update.lock");
    QVERIFY(lock.tryLock(0));
}

void UpdateDialogTest::upToDateCheck()
{
    test::LoopbackHttpServer server;
    QVERIFY(server.listen());
    // A manifest with exactly the running revision means "up to date"; a release has to be higher
    // to be offered.
    serveManifest(server, test::validPayload(update::buildRevision));
    auto* dialog = new update::Dialog(m_window.get(), urlOf(server, ManifestPath), settings());
    // The guarded pointer turns null when the dialog is deleted, so the test can watch the dialog
    // delete itself without touching freed memory.
    QPointer<update::Dialog> guard(dialog);
    dialog->show();
    QCOMPARE(actionOf(dialog)->text(), QStringLiteral("正在检查…"));
    dialog->check();
    // The check is asynchronous. No event has been processed since the call, so the state here is
    // still Checking whatever the server answers.
    QCOMPARE(dialog->state(), update::Checking);
    QVERIFY(!actionOf(dialog)->isEnabled());
    QCOMPARE(statusOf(dialog), QStringLiteral("正在检查最新版本…"));
    QTRY_COMPARE(dialog->state(), update::Idle);
    QCOMPARE(statusOf(dialog), QStringLiteral("当前已是最新版本"));
    QCOMPARE(actionOf(dialog)->text(), QStringLiteral("重新检查"));
    QVERIFY(actionOf(dialog)->isEnabled());
    QVERIFY(!dialog->isMandatory());

    // value(0) gives a default request when none arrived, so the header comparisons fail cleanly
    // instead of reading past the end of the list.
    const test::HttpRequest request = server.requestsTo(ManifestPath).value(0);
    QCOMPARE(request.headers.value("user-agent"), QByteArray("KorvexZoravi-Updater/1"));
    QCOMPARE(request.headers.value("accept-encoding"), QByteArray("identity"));
    QCOMPARE(request.headers.value("cache-control"), QByteArray("no-cache"));

    // A dialog the user opened stays, and closes on request.
    QTest::qWait(50);
    QVERIFY(guard);
    QTest::mouseClick(actionOf(dialog), Qt::LeftButton);
    // Waits for the second request before waiting for Idle. The dialog was Idle before the click,
    // so the state alone would not prove that a second check took place.
    QTRY_COMPARE(server.requestsTo(ManifestPath).size(), 2);
    QTRY_COMPARE(dialog->state(), update::Idle);
    QTest::mouseClick(closeOf(dialog), Qt::LeftButton);
    QTRY_VERIFY(!guard);
}

void UpdateDialogTest::silentUpToDateCheckLeavesNoDialog()
{
    test::LoopbackHttpServer server;
    QVERIFY(server.listen());
    // The revision equals the running build, so the silent check has nothing to offer and its
    // dialog must delete itself.
    serveManifest(server, test::validPayload(update::buildRevision));
    update::CheckSettings check{ urlOf(server, ManifestPath), settings() };
    update::runAutomaticCheck(m_window.get(), check);
    // The automatic check creates its dialog at once but keeps it hidden. It has to be found
    // before the event loop runs, because it disappears again when the answer has been handled.
    QPointer<update::Dialog> dialog = m_window->findChild<update::Dialog*>(QStringLiteral("desktopUpdateDialog"));
    QVERIFY(dialog);
    QVERIFY(!dialog->isVisible());
    QVERIFY(server.waitForRequests(1));
    QTRY_VERIFY(!dialog);

    // A failed silent check leaves nothing either.
    server.route("GET", ManifestPath, test::HttpResponse::json(503, "{}"));
    update::runAutomaticCheck(m_window.get(), check);
    // Points the guard at the dialog of the second check. The first one is already gone, so the
    // lookup cannot return it by mistake.
    dialog = m_window->findChild<update::Dialog*>(QStringLiteral("desktopUpdateDialog"));
    QVERIFY(dialog);
    // The server counts requests over its whole life: one from the first check and one from this
    // one.
    QVERIFY(server.waitForRequests(2));
    QTRY_VERIFY(!dialog);
}

void UpdateDialogTest::manifestFailures_data()
{
    // The number selects a case in the switch of manifestFailures, so the rows and the switch must
    // be changed together.
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("expected");
    const QString network = QStringLiteral("暂时无法获取更新，请检查网络后重试");
    QTest::newRow("server error") << 0 << network;
    QTest::newRow("redirect not followed") << 1 << network;
    QTest::newRow("one byte over the cap") << 2 << network;
    QTest::newRow("never answers") << 3 << network;
    QTest::newRow("dropped connection") << 4 << network;
    QTest::newRow("signed by another key") << 5 << QStringLiteral("更新信息验证失败，请稍后重试");
    // The signature has to cover the decoded payload bytes. This row signs their Base64 text
    // instead, a mix-up that must not verify.
    QTest::newRow("Base64 text signed instead of payload") << 6 << QStringLiteral("更新信息验证失败，请稍后重试");
    QTest::newRow("invalid payload") << 7 << QStringLiteral("更新信息无效，请稍后重试");
}

void UpdateDialogTest::manifestFailures()
{
    QFETCH(int, kind);
    QFETCH(QString, expected);
    test::LoopbackHttpServer server;
    QVERIFY(server.listen());
    // The payload offers a newer release. If one of the faults went unnoticed, the dialog would
    // end in Available with an offer and not in Idle with the expected message.
    const QByteArray payload = test::compact(test::validPayload(update::buildRevision + 1));
    const QByteArray good = test::signedEnvelope(*m_key, payload);
    update::DialogSettings dialogSettings = settings();
    switch (kind) {
    case 0:
        // The body is a good envelope, so the status code is the sole reason for the failure.
        server.route("GET", ManifestPath, test::HttpResponse::json(500, good));
        break;
    case 1:
        // The target of the redirect would answer with a good envelope. Following it would lead to
        // an offer, and the check near the end also makes sure that the target was not asked.
        server.route("GET", ManifestPath, test::HttpResponse::redirect(302, urlOf(server, "/desktop-updates/b.json").toEncoded()));
        server.route("GET", "/desktop-updates/b.json", test::HttpResponse::json(200, good));
        break;
    case 2:
        // Pads the envelope with blanks to 16385 bytes. Blanks after a JSON document are allowed,
        // so nothing but the length is wrong. The next test sends 16384 bytes and is accepted.
        server.route("GET", ManifestPath, test::HttpResponse::json(200, good + QByteArray(16385 - good.size(), ' ')));
        break;
    case 3: {
        test::HttpResponse silent;
        silent.neverAnswer = true;
        server.route("GET", ManifestPath, silent);
        // Shortens both limits so that the silent server is given up within about half a second
        // instead of the 5 and 8 seconds from settings().
        dialogSettings.manifestTransferTimeout = 300ms;
        dialogSettings.manifestDeadline = 500ms;
        break;
    }
    case 4:
        server.route("GET", ManifestPath, test::HttpResponse::dropped());
        break;
    case 5:
        // The envelope is well formed and correctly signed, but with a freshly made key that
        // differs from the one in the dialog settings.
        server.route("GET", ManifestPath, test::HttpResponse::json(200, test::signedEnvelope(test::makeSigningKey(), payload)));
        break;
    case 6:
        server.route("GET", ManifestPath,
                     test::HttpResponse::json(200, test::envelopeOf(payload, test::signBytes(*m_key, payload.toBase64()))));
        break;
    case 7: {
        // The signature is right and the platform is wrong, so this case gets past verification
        // and must produce the "invalid" text, not the "verification failed" one.
        QJsonObject invalid = test::validPayload(update::buildRevision + 1);
        invalid.insert("platform", "linux-arm");
        server.route("GET", ManifestPath, test::HttpResponse::json(200, test::signedEnvelope(*m_key, test::compact(invalid))));
        break;
    }
    }
    auto* dialog = new update::Dialog(m_window.get(), urlOf(server, ManifestPath), dialogSettings);
    dialog->show();
    dialog->check();
    QTRY_COMPARE_WITH_TIMEOUT(statusOf(dialog), expected, zoravi::test::HangGuardMs);
    QCOMPARE(dialog->state(), update::Idle);
    QCOMPARE(actionOf(dialog)->text(), QStringLiteral("重新检查"));
    QVERIFY(actionOf(dialog)->isEnabled());
    QVERIFY(!dialog->isMandatory());
    QVERIFY(server.requestsTo("/desktop-updates/b.json").isEmpty());
    delete dialog;
}

void UpdateDialogTest::manifestOfExactlyTheCapIsRead()
{
    test::LoopbackHttpServer server;
    QVERIFY(server.listen());
    const Package package = makePackage(server);
    const QByteArray envelope = test::signedEnvelope(*m_key, test::compact(package.payload));
    // Fills the envelope with blanks up to exactly 16384 bytes. In pieces of 1000 bytes that makes
    // 16 full ones and a last one of 384, so the cap is tested against the running total and not
    // against a single read.
    test::HttpResponse chunked = test::HttpResponse::json(200, envelope + QByteArray(16384 - envelope.size(), ' '));
    chunked.chunkSize = 1000;  // arrives in pieces, each read against the cap
    server.route("GET", ManifestPath, chunked);
    auto* dialog = new update::Dialog(m_window.get(), urlOf(server, ManifestPath), settings());
    // The dialog is not shown in this test; a check works without it being visible.
    dialog->check();
    QTRY_COMPARE(dialog->state(), update::Available);
    QCOMPARE(dialog->candidate()->revision, update::buildRevision + 1);
    delete dialog;
}

void UpdateDialogTest::newerReleaseIsMandatory()
{
    test::LoopbackHttpServer server;
    QVERIFY(server.listen());
    const Package package = makePackage(server);
    QPointer<update::Dialog> dialog = offer(server, package);
    QVERIFY(dialog);
    // Computes the size as the dialog must show it, in units of 1048576 bytes with one decimal:
    // 1572864 bytes would read 1.5.
    const QString megabytes = QString::number(double(package.zip.size()) / 1048576.0, 'f', 1);
    QCOMPARE(statusOf(dialog), QStringLiteral("发现更新：V2.0（%1 MB）").arg(megabytes));
    QCOMPARE(notesOf(dialog), QStringLiteral("新增 <b>花型</b> 检查\n点击“更新”后自动下载、校验并重启，请先保存当前工作。"));
    // With automatic format detection a QLabel could turn the tags in the notes into bold text.
    // Plain text keeps notes from the manifest exactly as they were written.
    QCOMPARE(dialog->findChild<QLabel*>(QStringLiteral("updateNotes"))->textFormat(), Qt::PlainText);
    QCOMPARE(actionOf(dialog)->text(), QStringLiteral("更新"));
    QVERIFY(dialog->isMandatory());
    QVERIFY(dialog->isVisible());
    QCOMPARE(dialog->windowModality(), Qt::ApplicationModal);
    // The title bar must not offer a close button, and the dialog's own one is hidden as well, as
    // the next line checks.
    QVERIFY(!(dialog->windowFlags() & Qt::WindowCloseButtonHint));
    QVERIFY(closeOf(dialog)->isHidden());

    // Nothing closes a mandatory offer.
    dialog->reject();
    QTest::keyClick(dialog, Qt::Key_Escape);
    // close() returns false when the dialog ignores the close event. Escape, reject and done are
    // separate ways out of a QDialog, so each is tried.
    QVERIFY(!dialog->close());
    dialog->done(QDialog::Accepted);
    // Gives a deferred deletion or a delayed hide time to happen before the dialog is checked
    // again.
    QTest::qWait(50);
    QVERIFY(dialog);
    QVERIFY(dialog->isVisible());
    QCOMPARE(dialog->state(), update::Available);
    delete dialog;
}

void UpdateDialogTest::downloadsInstallsAndRestarts()
{
    test::LoopbackHttpServer server;
    QVERIFY(server.listen());
    const Package package = makePackage(server);
    update::Dialog* dialog = offer(server, package);
    QVERIFY(dialog);
    QTest::mouseClick(actionOf(dialog), Qt::LeftButton);
    // The click handler changes state and button before it returns. The disabled button keeps a
    // second click from starting another download.
    QCOMPARE(dialog->state(), update::Downloading);
    QCOMPARE(actionOf(dialog)->text(), QStringLiteral("更新中…"));
    QVERIFY(!actionOf(dialog)->isEnabled());
    QTRY_COMPARE_WITH_TIMEOUT(dialog->state(), update::Restarting, zoravi::test::HangGuardMs);
    QCOMPARE(statusOf(dialog), QStringLiteral("更新已准备好，正在重启…"));
    QVERIFY(!closeOf(dialog)->isEnabled());

    // The release folder: revision, hyphen, 32 hex digits; the program executable, nothing else.
    const QStringList releases = entriesOf(update::releasesFolder());
    QCOMPARE(releases.size(), 1);
    // For a revision of 202612070344 the name would be 202612070344, a hyphen and 32 lower-case
    // hex digits. The anchors at both ends refuse anything added before or after.
    QVERIFY(QRegularExpression(QStringLiteral("^%1-[0-9a-f]{32}$").arg(update::buildRevision + 1))
                .match(releases.first()).hasMatch());
    const QString readyDir = update::releasesFolder() + u'/' + releases.first();
    QCOMPARE(dialog->readyDir(), readyDir);
    // The pending record must name the new folder, because it is what a later start uses to offer
    // the restart without downloading again.
    QCOMPARE(update::readPendingRelease(), readyDir);
    // The program gets the execute right and the data file does not, although both come out of the
    // same archive.
    QVERIFY(QFileInfo(readyDir + u'/' + OfferedExecutable).isExecutable());
    QVERIFY(!QFileInfo(readyDir + "/native/lib/palette.bin").isExecutable());
    QCOMPARE(test::readAll(readyDir + "/native/lib/palette.bin"), tone(300000));
    // Checks the installed folder again from its own files and the public key, the way a later
    // start does, and compares the result with the release that was offered.
    const std::optional<update::Release> kept = update::verifiedReleaseOf(readyDir, m_key->publicKey);
    QVERIFY(kept);
    QCOMPARE(*kept, *dialog->candidate());

    // The new program was started to activate itself once this process has ended.
    const QStringList started = test::waitForStart(QFileInfo(readyDir + u'/' + OfferedExecutable).absolutePath());
    // The arguments are the option, the id of this process and the release folder. The first entry
    // of the list is skipped because it is not one of them. The id lets the new program tell when
    // this one has ended.
    QCOMPARE(started.mid(1), (QStringList{ QStringLiteral("--activate-update"),
                                           QString::number(QCoreApplication::applicationPid()), readyDir }));
    // The quit request follows after the restart delay of 10 ms, so it has to be waited for. The
    // lock and the job folder must be gone by then.
    QTRY_COMPARE(m_quits, 1);
    verifyNothingLeft();

    // curl fetched the package once, as a plain GET without redirects.
    QCOMPARE(server.requestsTo("/desktop-updates/zoravi-next.zip").size(), 1);
    // Restarting: closing is allowed again.
    QPointer<update::Dialog> guard(dialog);
    // The same call that a mandatory offer ignored now closes the dialog, because the state is
    // Restarting.
    dialog->reject();
    QTRY_VERIFY(!guard);
}

void UpdateDialogTest::failedStepsLeaveNoJobOrLock_data()
{
    using Change = std::function<void(Package&, test::LoopbackHttpServer&)>;
    // Each row carries a function that spoils one thing in the payload, the archive or the
    // server's answer, together with the message expected for it. The failing step can be told
    // from the message: download, package digest, program digest or unpack.
    QTest::addColumn<Change>("change");
    QTest::addColumn<QString>("expected");
    const QString incomplete = QStringLiteral("更新下载未完成，请重试；当前程序文件未改动");
    QTest::newRow("one byte more than declared")
        << Change([](Package& p, test::LoopbackHttpServer& server) {
               test::HttpResponse response;
               // The payload still declares the original size, so the extra byte alone makes the
               // download fail.
               response.body = p.zip + "x";
               server.route("GET", "/desktop-updates/zoravi-next.zip", response);
           })
        << incomplete;
    QTest::newRow("one byte more, size not announced")
        << Change([](Package& p, test::LoopbackHttpServer& server) {
               test::HttpResponse response;
               response.body = p.zip + "x";
               // Sent in chunks, the answer does not announce its length. The limit has to be
               // applied while the data arrives, since there is no size to refuse at the start.
               response.chunkSize = 4096;
               server.route("GET", "/desktop-updates/zoravi-next.zip", response);
           })
        << incomplete;
    QTest::newRow("one byte less") << Change([](Package& p, test::LoopbackHttpServer& server) {
        test::HttpResponse response;
        response.body = p.zip.chopped(1);
        server.route("GET", "/desktop-updates/zoravi-next.zip", response);
    }) << incomplete;
    QTest::newRow("not found") << Change([](Package&, test::LoopbackHttpServer& server) {
        server.route("GET", "/desktop-updates/zoravi-next.zip", test::HttpResponse::json(404, "{}"));
    }) << incomplete;
    QTest::newRow("redirect not followed") << Change([](Package& p, test::LoopbackHttpServer& server) {
        server.route("GET", "/desktop-updates/zoravi-next.zip",
                     test::HttpResponse::redirect(302, urlOf(server, "/desktop-updates/other.zip").toEncoded()));
        // The redirect target serves the whole, correct package. If the redirect were followed,
        // the update would succeed and the test would fail.
        test::HttpResponse response;
        response.body = p.zip;
        server.route("GET", "/desktop-updates/other.zip", response);
    }) << incomplete;
    QTest::newRow("connection cut") << Change([](Package& p, test::LoopbackHttpServer& server) {
        test::HttpResponse response;
        response.body = p.zip;
        response.closeAfterBodyBytes = 1000;
        server.route("GET", "/desktop-updates/zoravi-next.zip", response);
    }) << incomplete;
    QTest::newRow("package digest differs") << Change([](Package& p, test::LoopbackHttpServer&) {
        // Size and content still fit each other, so the download finishes and the comparison of
        // the package digest is what fails.
        p.payload.insert("sha256", QString(64, u'0'));
    }) << QStringLiteral("更新文件校验不通过，请重新下载");
    QTest::newRow("program digest differs") << Change([](Package& p, test::LoopbackHttpServer&) {
        // The archive and its digest stay correct. The fault can be found only after unpacking,
        // when the program itself is hashed.
        p.payload.insert("exe_sha256", QString(64, u'0'));
    }) << QStringLiteral("新版本程序校验失败");
    QTest::newRow("program missing from package") << Change([](Package& p, test::LoopbackHttpServer&) {
        // The path follows the rules for an executable name, so the payload is accepted, but the
        // archive has no entry of that name.
        p.payload.insert("executable", "native/build/account-login/KorvexZoravi-other.exe");
    }) << QStringLiteral("新版本程序校验失败");
    // Entry names the unpack must refuse: one that climbs out of the target folder, one with a dot
    // step, and one ending in a dot. The name is captured by value, because the loop variable is
    // gone when the row runs.
    for (const QByteArray& name : { QByteArray("../../../escaped"), QByteArray("./x"), QByteArray("notes.") }) {
        QTest::newRow("hostile entry " + name) << Change([name](Package& p, test::LoopbackHttpServer& server) {
            test::ZipEntry hostile;
            hostile.name = name;
            hostile.data = "hostile";
            p.zip = test::zipArchive({ hostile });
            // Digest and size are computed again for the new archive, so it passes the download
            // and digest checks and reaches the unpack.
            p.payload.insert("sha256", test::sha256Hex(p.zip));
            p.payload.insert("bytes", p.zip.size());
            test::HttpResponse response;
            response.body = p.zip;
            server.route("GET", "/desktop-updates/zoravi-next.zip", response);
        }) << QStringLiteral("更新准备失败，请重试；当前程序文件未改动");
    }
}

// Publishes the good package, applies the change of the row and then signs the manifest again. In
// this order a change may override the archive's answer, and its edits to the payload still reach
// the dialog under a valid signature.
void UpdateDialogTest::failedStepsLeaveNoJobOrLock()
{
    QFETCH(std::function<void(Package&, test::LoopbackHttpServer&)>, change);
    QFETCH(QString, expected);
    test::LoopbackHttpServer server;
    QVERIFY(server.listen());
    Package package = makePackage(server);
    serve(server, package);
    change(package, server);
    serveManifest(server, package.payload);
    auto* dialog = new update::Dialog(m_window.get(), urlOf(server, ManifestPath), settings());
    dialog->check();
    QTRY_COMPARE(dialog->state(), update::Available);
    dialog->download();
    QTRY_COMPARE_WITH_TIMEOUT(statusOf(dialog), expected, zoravi::test::HangGuardMs);
    // A failed step goes back to Available, with the offer kept, so that a retry needs no new
    // check.
    QCOMPARE(dialog->state(), update::Available);
    QCOMPARE(actionOf(dialog)->text(), QStringLiteral("重试更新"));
    QVERIFY(actionOf(dialog)->isEnabled());
    QVERIFY(dialog->findChild<QProgressBar*>(QStringLiteral("updateProgress"))->isHidden());
    verifyNothingLeft();
    QVERIFY(entriesOf(update::releasesFolder()).isEmpty());
    QVERIFY(update::readPendingRelease().isEmpty());
    QVERIFY(!QFileInfo::exists(update::updatesRoot() + "/escaped"));
    // The bad entry name has three parent steps. The test looks for the file in the updates folder
    // and three levels above it, two places where it could have landed.
    QVERIFY(!QFileInfo::exists(QDir(update::updatesRoot()).filePath("../../../escaped")));
    QCOMPARE(m_quits, 0);
    delete dialog;
}

void UpdateDialogTest::retryAfterFailedDownload()
{
    test::LoopbackHttpServer server;
    QVERIFY(server.listen());
    const Package package = makePackage(server);
    update::Dialog* dialog = offer(server, package);
    QVERIFY(dialog);
    // The package disappears after the offer was made, so the manifest is good and just the
    // download fails.
    server.route("GET", "/desktop-updates/zoravi-next.zip", test::HttpResponse::json(404, "{}"));
    QTest::mouseClick(actionOf(dialog), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(actionOf(dialog)->text(), QStringLiteral("重试更新"), zoravi::test::HangGuardMs);
    // Publishes the good package again. The second click must succeed from the failed state,
    // without a lock or job folder of the first attempt in its way.
    serve(server, package);
    QTest::mouseClick(actionOf(dialog), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(dialog->state(), update::Restarting, zoravi::test::HangGuardMs);
    // One folder, since the failed attempt must not have installed anything.
    QCOMPARE(entriesOf(update::releasesFolder()).size(), 1);
    QTRY_COMPARE(m_quits, 1);
    delete dialog;
}

// A package host that keeps failing must not lock the user in: the mandatory dialog still refuses to be closed,
// but offers to quit the program.
void UpdateDialogTest::failingHostOffersAWayOut()
{
    test::LoopbackHttpServer server;
    QVERIFY(server.listen());
    const Package package = makePackage(server);
    update::Dialog* dialog = offer(server, package);
    QVERIFY(dialog);
    QVERIFY(dialog->isMandatory());
    QVERIFY(!closeOf(dialog)->isVisible());
    // The close button was hidden while the offer was fresh. It appears, with the text for
    // quitting, only once the download has failed.
    server.route("GET", "/desktop-updates/zoravi-next.zip", test::HttpResponse::json(503, "{}"));
    QTest::mouseClick(actionOf(dialog), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(statusOf(dialog), QStringLiteral("更新下载未完成，请重试；当前程序文件未改动"), zoravi::test::HangGuardMs);
    QCOMPARE(actionOf(dialog)->text(), QStringLiteral("重试更新"));
    QVERIFY(closeOf(dialog)->isVisible());
    QVERIFY(closeOf(dialog)->isEnabled());
    QCOMPARE(closeOf(dialog)->text(), QStringLiteral("退出 Zoravi"));
    // Still mandatory: Escape and closing do not get around it.
    QTest::keyClick(dialog, Qt::Key_Escape);
    dialog->close();
    QVERIFY(dialog->isVisible());
    // Escape and close must neither hide the dialog nor count as quitting. Just the click on the
    // button below may raise the counter.
    QCOMPARE(m_quits, 0);
    QTest::mouseClick(closeOf(dialog), Qt::LeftButton);
    QCOMPARE(m_quits, 1);
    // The dialog is deleted before the check, so the lock and the staging folder are examined as
    // the program would leave them when it quits.
    delete dialog;
    verifyNothingLeft();
}

// The service answers 404 when it has published no release at all: that is said as it is, not as a network
// failure; a silent check leaves nothing behind.
void UpdateDialogTest::serviceWithoutAReleaseIsNoNetworkFailure()
{
    test::LoopbackHttpServer server;
    QVERIFY(server.listen());
    server.route("GET", ManifestPath, test::HttpResponse::json(404, R"({"detail":"Not Found"})"));
    auto* dialog = new update::Dialog(m_window.get(), urlOf(server, ManifestPath), settings());
    dialog->show();
    dialog->check();
    QTRY_COMPARE_WITH_TIMEOUT(statusOf(dialog), QStringLiteral("更新服务暂未发布任何版本，当前版本可继续使用"), zoravi::test::HangGuardMs);
    QCOMPARE(dialog->state(), update::Idle);
    QVERIFY(!dialog->isMandatory());
    QCOMPARE(actionOf(dialog)->text(), QStringLiteral("重新检查"));
    delete dialog;

    // The same answer for a check the user did not start: the hidden dialog goes away without
    // showing the message.
    update::runAutomaticCheck(m_window.get(), { urlOf(server, ManifestPath), settings() });
    QPointer<update::Dialog> silent = m_window->findChild<update::Dialog*>(QStringLiteral("desktopUpdateDialog"));
    QVERIFY(silent);
    QTRY_VERIFY(!silent);
}

// A release installed earlier whose start failed: "重试更新" downloads it again, and the new copy keeps the signed
// envelope it came from, so that its activation can check it.
void UpdateDialogTest::retryAfterAFailedRestartKeepsTheEnvelope()
{
    test::LoopbackHttpServer server;
    QVERIFY(server.listen());
    const Package package = makePackage(server);
    serve(server, package);
    const QByteArray payload = test::compact(package.payload);
    const QByteArray envelope = test::signedEnvelope(*m_key, payload);
    // The fixture payload is known to be valid, so the result is used without a check. The folder
    // built below takes its revision and program path from it.
    const update::Release release = *update::parseRelease(payload);
    // Follows the naming rule of installed releases, the revision, a hyphen and 32 hex digits,
    // here a row of d's. The second attempt must end in a different folder.
    const QString pending = update::releasesFolder() + QStringLiteral("/%1-%2").arg(release.revision).arg(QString(32, u'd'));
    const QString program = pending + u'/' + release.executable;
    QVERIFY(QDir().mkpath(QFileInfo(program).absolutePath()));
    QVERIFY(test::writeFile(program, m_program));
    // Gives the program the execute right that an installed release has, so that the pending
    // release is complete when the dialog first looks at it.
    QVERIFY(QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    QVERIFY(update::writeReleaseRecords(pending, release, envelope));
    // Written last, when program and records are in place, because the record points the next
    // check at this folder.
    QVERIFY(update::writePendingRelease(pending));

    update::runAutomaticCheck(m_window.get(), { urlOf(server, ManifestPath), settings() });
    auto* dialog = m_window->findChild<update::Dialog*>(QStringLiteral("desktopUpdateDialog"));
    QVERIFY(dialog);
    // Ready is reached without waiting, since the pending release is read from disk during the
    // call.
    QCOMPARE(dialog->state(), update::Ready);
    // The program changed after the check: the restart refuses to start it.
    QVERIFY(test::writeFile(program, m_program + "tampered"));
    // The digest is checked again at the moment of the restart, and the refusal is visible as soon
    // as the click returns. Nothing was started, so the program must not quit either.
    QTest::mouseClick(actionOf(dialog), Qt::LeftButton);
    QCOMPARE(statusOf(dialog), QStringLiteral("无法启动新版本，当前版本仍可使用"));
    QCOMPARE(actionOf(dialog)->text(), QStringLiteral("重试更新"));
    QCOMPARE(m_quits, 0);

    // The same button now downloads instead of restarting. The damaged folder is not used again.
    QTest::mouseClick(actionOf(dialog), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(dialog->state(), update::Restarting, zoravi::test::HangGuardMs);
    QTRY_COMPARE(m_quits, 1);
    const QString installed = dialog->readyDir();
    QVERIFY(installed != pending);
    // The envelope must be kept byte for byte. The next line then verifies the new folder from it
    // and expects the same release.
    QCOMPARE(test::readAll(installed + "/release-envelope.json"), envelope);
    QCOMPARE(update::verifiedReleaseOf(installed, m_key->publicKey), std::optional<update::Release>(release));
    delete dialog;
}

// Each row stops the update before the package is requested. The number selects the obstacle that
// refusedBeforeDownload sets up.
void UpdateDialogTest::refusedBeforeDownload_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("expected");
    QTest::newRow("lock held by another instance") << 0 << QStringLiteral("另一个Zoravi正在更新，请稍后重试");
    QTest::newRow("too little free space") << 1 << QStringLiteral("磁盘可用空间不足，请至少保留1.4 GB空间");
    QTest::newRow("curl missing") << 2 << QStringLiteral("无法启动系统下载组件，请稍后重试或手动安装新版");
    QTest::newRow("staging is a file") << 3 << QStringLiteral("无法创建更新目录，请检查磁盘权限");
}

void UpdateDialogTest::refusedBeforeDownload()
{
    QFETCH(int, kind);
    QFETCH(QString, expected);
    test::LoopbackHttpServer server;
    QVERIFY(server.listen());
    const Package package = makePackage(server);
    serve(server, package);
    update::DialogSettings dialogSettings = settings();
    // Declared outside the conditions so that in case 0 the lock is held until the test ends. In
    // the other cases it is never taken.
    QLockFile other(update::updatesRoot() + "/update.lock");
    if (kind == 0)
        QVERIFY(other.tryLock(0));
    // No disk has this many bytes free, so the check fails on any machine.
    if (kind == 1)
        dialogSettings.minimumFreeBytes = std::numeric_limits<qint64>::max();
    if (kind == 2)
        dialogSettings.curlProgram = update::updatesRoot() + "/no-such-curl";
    // A plain file takes the place of the staging folder, so the folder cannot be created.
    if (kind == 3)
        QVERIFY(test::writeFile(update::updatesRoot() + "/staging", "not a folder"));
    auto* dialog = new update::Dialog(m_window.get(), urlOf(server, ManifestPath), dialogSettings);
    dialog->check();
    QTRY_COMPARE(dialog->state(), update::Available);
    dialog->download();
    QTRY_COMPARE(statusOf(dialog), expected);
    QCOMPARE(dialog->state(), update::Available);
    QCOMPARE(actionOf(dialog)->text(), QStringLiteral("重试更新"));
    // The manifest was read, but the server must not have seen a request for the archive.
    QVERIFY(server.requestsTo("/desktop-updates/zoravi-next.zip").isEmpty());
    if (kind != 3)
        QVERIFY(entriesOf(update::updatesRoot() + "/staging").isEmpty());
    if (kind == 0) {
        // The other instance's lock is untouched.
        QVERIFY(other.isLocked());
        // A second lock object confirms it from the outside: the refused update must not have
        // removed or taken over the lock file.
        QLockFile again(update::updatesRoot() + "/update.lock");
        QVERIFY(!again.tryLock(0));
    }
    delete dialog;
}

void UpdateDialogTest::slowUnpackIsStopped()
{
    test::LoopbackHttpServer server;
    QVERIFY(server.listen());
    test::ZipEntry bulk;
    bulk.name = "native/lib/bulk.bin";
    // 160 MiB of zeros deflate to a small fraction of that, so the download is quick while writing
    // the unpacked file takes far longer than the limit of 1 ms.
    bulk.data = QByteArray(160 * 1024 * 1024, '\0');
    bulk.deflate = true;
    const Package package = makePackage(server, { bulk });
    update::DialogSettings dialogSettings = settings();
    dialogSettings.unpackTimeout = 1ms;
    serve(server, package);
    auto* dialog = new update::Dialog(m_window.get(), urlOf(server, ManifestPath), dialogSettings);
    dialog->check();
    QTRY_COMPARE(dialog->state(), update::Available);
    dialog->download();
    // Running out of time is reported like any other failed unpack, and the partly written job
    // folder must be gone as well.
    QTRY_COMPARE_WITH_TIMEOUT(statusOf(dialog), QStringLiteral("更新准备失败，请重试；当前程序文件未改动"), zoravi::test::HangGuardMs);
    verifyNothingLeft();
    QVERIFY(entriesOf(update::releasesFolder()).isEmpty());
    delete dialog;
}

void UpdateDialogTest::pendingReleaseIsOfferedWithoutManifest()
{
    test::LoopbackHttpServer server;
    QVERIFY(server.listen());
    // The manifest says "up to date". If it were asked, the dialog would have nothing to offer, so
    // an offer here can come just from the pending release.
    serveManifest(server, test::validPayload(update::buildRevision));
    update::Release release;
    // Installs a complete, signed release folder and fills in the matching record, which supplies
    // the version and the program path used below.
    const QString folder = test::installRelease(*m_key, update::buildRevision + 1, QString(32, u'c'), &release);
    QVERIFY(update::writePendingRelease(folder));

    update::runAutomaticCheck(m_window.get(), { urlOf(server, ManifestPath), settings() });
    auto* dialog = m_window->findChild<update::Dialog*>(QStringLiteral("desktopUpdateDialog"));
    QVERIFY(dialog);
    QCOMPARE(dialog->state(), update::Ready);
    QVERIFY(dialog->isVisible());
    QVERIFY(dialog->isMandatory());
    QCOMPARE(statusOf(dialog), QStringLiteral("更新已准备好：%1").arg(release.version));
    QCOMPARE(notesOf(dialog), QStringLiteral("保存当前工作后，点击“重启更新”即可切换新版。"));
    QCOMPARE(actionOf(dialog)->text(), QStringLiteral("重启更新"));
    // Leaves time for a late request, so that the empty list really means the server was not
    // asked.
    QTest::qWait(100);
    QVERIFY(server.requests().isEmpty());

    // The restart starts the program from the pending folder directly, with the same three
    // arguments as after a download.
    QTest::mouseClick(actionOf(dialog), Qt::LeftButton);
    QCOMPARE(dialog->state(), update::Restarting);
    const QStringList started = test::waitForStart(QFileInfo(folder + u'/' + release.executable).absolutePath());
    QCOMPARE(started.mid(1), (QStringList{ QStringLiteral("--activate-update"),
                                           QString::number(QCoreApplication::applicationPid()), folder }));
    QTRY_COMPARE(m_quits, 1);
    delete dialog;
}

void UpdateDialogTest::pendingReleaseRecordsThatDoNotCount_data()
{
    QTest::addColumn<int>("kind");
    // Tells whether the record must be removed. It is for a release that is not newer or was
    // changed, but a record pointing outside the releases folder stays as it was.
    QTest::addColumn<bool>("cleared");
    QTest::newRow("the running build itself") << 0 << true;
    QTest::newRow("release.json changed") << 1 << true;
    QTest::newRow("program changed") << 2 << true;
    QTest::newRow("outside releases") << 3 << false;
}

void UpdateDialogTest::pendingReleaseRecordsThatDoNotCount()
{
    QFETCH(int, kind);
    QFETCH(bool, cleared);
    test::LoopbackHttpServer server;
    QVERIFY(server.listen());
    serveManifest(server, test::validPayload(update::buildRevision));
    update::Release release;
    // Case 0 installs the running revision itself, intact but not newer. The other cases use a
    // newer one and then damage or move it.
    const qint64 revision = kind == 0 ? update::buildRevision : update::buildRevision + 1;
    QString folder = test::installRelease(*m_key, revision, QString(32, u'd'), &release);
    if (kind == 1) {
        // The edited notes are still valid release data, but they no longer match what was signed.
        QJsonObject json = update::releaseJson(release);
        json.insert("notes", "edited");
        QFile file(folder + "/release.json");
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(test::compact(json));
    }
    if (kind == 2) {
        // Appending leaves the beginning of the program intact, so the change shows in its digest.
        QFile program(folder + u'/' + release.executable);
        QVERIFY(program.open(QIODevice::Append));
        program.write("tail");
    }
    if (kind == 3) {
        const QString outside = update::updatesRoot() + "/elsewhere";
        // The folder is complete and unchanged; its place alone is wrong.
        QVERIFY(QDir().rename(folder, outside));
        folder = outside;
    }
    QVERIFY(update::writePendingRelease(folder));

    update::runAutomaticCheck(m_window.get(), { urlOf(server, ManifestPath), settings() });
    // A request for the manifest shows that the pending record was passed over and the ordinary
    // check went ahead.
    QVERIFY(server.waitForRequests(1));
    QCOMPARE(update::readPendingRelease(), cleared ? QString() : folder);
    // The manifest offers nothing newer, so the silent check ends without leaving a dialog.
    QTRY_VERIFY(!m_window->findChild<update::Dialog*>(QStringLiteral("desktopUpdateDialog")));
}

void UpdateDialogTest::timerInstalledOnceAndChecksSilently()
{
    test::LoopbackHttpServer server;
    QVERIFY(server.listen());
    serveManifest(server, test::validPayload(update::buildRevision));
    auto* button = new QWidget(m_window.get());
    // The last two values are the delay before the first check, 50 ms, and the interval between
    // later ones, 200 ms.
    update::CheckSettings check{ urlOf(server, ManifestPath), settings(), 50ms, 200ms };
    update::installUpdateTimer(button, check);
    // Installing a second time must not add a second timer, or each period would bring two checks.
    update::installUpdateTimer(button, check);
    const QList<QTimer*> timers = button->findChildren<QTimer*>(QStringLiteral("mandatoryUpdateTimer"));
    QCOMPARE(timers.size(), 1);
    QCOMPARE(timers.first()->interval(), 200);
    QVERIFY(timers.first()->isActive());
    // The first check, then two periodic ones; none leaves a window.
    QVERIFY(server.waitForRequests(3));
    QTest::qWait(20);
    // A check may be running at this very moment, so one dialog is allowed, provided it is hidden.
    QVERIFY(m_window->findChildren<update::Dialog*>().size() <= 1);
    for (update::Dialog* dialog : m_window->findChildren<update::Dialog*>())
        QVERIFY(!dialog->isVisible());

    auto* other = new QWidget(m_window.get());
    update::installUpdateTimer(other);
    // Without settings the interval is 300000 ms, which is five minutes. The timers are children
    // of the widgets, so deleting these stops them.
    QCOMPARE(other->findChild<QTimer*>(QStringLiteral("mandatoryUpdateTimer"))->interval(), 300000);
    delete button;
    delete other;
}

void UpdateDialogTest::menuTurnsSilentCheckVisible()
{
    test::LoopbackHttpServer server;
    QVERIFY(server.listen());
    test::HttpResponse held = test::HttpResponse::json(200, test::signedEnvelope(*m_key, test::compact(test::validPayload(update::buildRevision))));
    // The server holds its answer back until releaseHeld is called, which keeps the silent check
    // in the Checking state for as long as the test needs.
    held.hold = true;
    server.route("GET", ManifestPath, held);
    const update::CheckSettings check{ urlOf(server, ManifestPath), settings() };
    update::runAutomaticCheck(m_window.get(), check);
    QVERIFY(server.waitForRequests(1));
    QPointer<update::Dialog> dialog = m_window->findChild<update::Dialog*>(QStringLiteral("desktopUpdateDialog"));
    QVERIFY(dialog);
    QVERIFY(!dialog->isVisible());

    // Asking for the dialog during a silent check must show the existing one. The single request
    // at the end proves that no second check was started.
    update::showDialog(m_window.get(), check);
    QVERIFY(dialog->isVisible());
    QCOMPARE(dialog->state(), update::Checking);
    server.releaseHeld();
    QTRY_COMPARE(dialog->state(), update::Idle);
    // A silent dialog would delete itself after this answer. Once shown, it has to stay open with
    // the result.
    QTest::qWait(50);
    QVERIFY(dialog);
    QVERIFY(dialog->isVisible());
    QCOMPARE(server.requests().size(), 1);
    delete dialog;
}

void UpdateDialogTest::periodicCheckLeavesOpenOfferAlone()
{
    test::LoopbackHttpServer server;
    QVERIFY(server.listen());
    const Package package = makePackage(server);
    update::Dialog* dialog = offer(server, package);
    QVERIFY(dialog);
    // An offer is already open, so the periodic check must neither ask the server again nor create
    // a second dialog. The counts stay at the one request and one dialog from offer().
    update::runAutomaticCheck(m_window.get(), { urlOf(server, ManifestPath), settings() });
    QTest::qWait(100);
    QCOMPARE(server.requestsTo(ManifestPath).size(), 1);
    QCOMPARE(m_window->findChildren<update::Dialog*>().size(), 1);
    QCOMPARE(dialog->state(), update::Available);
    delete dialog;
}

// These tests show real widgets, so they use the main macro for GUI tests, unlike the release
// tests.
ZORAVI_TEST_MAIN(UpdateDialogTest)
#include "tst_update_dialog.moc"
