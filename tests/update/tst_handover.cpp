// Start-up hand-over and activation on real release folders, with the stand-in release program, a key pair of the
// test and real processes as the old program: only a release whose kept envelope verifies and whose program file
// matches the signed digest is ever started.
#include "update_fixtures.h"
#include "support/temp_tree.h"
#include "support/test_main.h"

#include "update/handover.h"
#include "update/release_folder.h"
#include "update/update_paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <unistd.h>

using namespace zoravi;
using namespace zoravi::test;
using namespace std::chrono_literals;

namespace {

QByteArray activeJson(const update::Release& release, const QString& root)
{
    QJsonObject object = update::releaseJson(release);
    object.insert("root", root);
    return QJsonDocument(object).toJson();
}

QString programFolderOf(const QString& releaseDir, const update::Release& release)
{
    return QFileInfo(releaseDir + u'/' + release.executable).absolutePath();
}

// Each value but None spoils one thing in an otherwise good setup. None is the control: it shows
// that the same setup is handed over when nothing is changed, so the refusals come from the
// tampering. ActiveTooLarge and ActiveWithoutRoot are applied to the finished JSON text, after the
// switch.
enum class Tamper {
    None,
    SameRevision,
    ActiveDigestAndProgramSwapped,
    RootToUnsignedCopy,
    EnvelopeOfAnotherKey,
    EnvelopeMissing,
    ReleaseJsonDiffers,
    ProgramSwapped,
    ProgramLinkedOutside,
    FolderLinkedFromOutside,
    FolderNameInOtherCase,
    ActiveTooLarge,
    ActiveWithoutRoot,
};

}  // namespace

class TestHandover : public QObject {
    Q_OBJECT

    QTemporaryDir home;
    // A place beyond the releases folder for moved programs and folders. It lasts for the whole
    // run, so a test removes what may be left at its target before moving something there.
    QTemporaryDir outside;
    QByteArray previousHome;
    std::optional<SigningKey> key;
    // Shared by the tests; one that needs other settings changes a copy.
    update::StartupOptions options;

private slots:
    void initTestCase()
    {
        previousHome = qgetenv("HOME");
        // HOME is changed before any update path is asked for, because the standard paths are
        // derived from it.
        qputenv("HOME", QFile::encodeName(home.path()));
        QStandardPaths::setTestModeEnabled(true);
        // Protects the user's own files: init deletes the updates folder recursively, and Qt Test
        // runs no test function when this check fails.
        QVERIFY(update::updatesRoot().startsWith(home.path()));
        key = makeSigningKey();
        options.key = key->publicKey;
        // Far longer than the 500 ms after which activationWaitsForTheOldProcessToEnd ends its old
        // process, so that wait does not run into the limit.
        options.oldProcessWaitLimit = 20s;
    }

    void cleanupTestCase()
    {
        QStandardPaths::setTestModeEnabled(false);
        qputenv("HOME", previousHome);
    }

    // Runs before every data row too, so no release or started.txt from an earlier row remains
    // under the updates folder.
    void init()
    {
        QDir(update::updatesRoot()).removeRecursively();
        QVERIFY(QDir().mkpath(update::releasesFolder()));
    }

    void handOverStartsTheNewerReleaseWithTheSameArguments()
    {
        update::Release release;
        const QString dir = installRelease(*key, update::buildRevision + 1, "a", &release);
        QVERIFY(writeFile(update::activeReleasePath(), activeJson(release, dir)));

        // The first entry is the running program's own path and is not passed on. The others
        // include a blank, non-ASCII text and an unknown switch, and have to arrive unchanged.
        const QStringList arguments { "/opt/zoravi/zoravi", "/tmp/图案 1.tif", "--not-a-switch" };
        QVERIFY(update::handleStartup(QCoreApplication::instance(), arguments, options));
        const QString folder = QFileInfo(programFolderOf(dir, release)).canonicalFilePath();
        QCOMPARE(waitForStart(folder), (QStringList { folder, "/tmp/图案 1.tif", "--not-a-switch" }));
    }

    void handOverRefused_data()
    {
        QTest::addColumn<Tamper>("tamper");
        QTest::newRow("control: untouched") << Tamper::None;
        QTest::newRow("revision of the running build") << Tamper::SameRevision;
        QTest::newRow("active.json names a swapped program") << Tamper::ActiveDigestAndProgramSwapped;
        QTest::newRow("active.json points at an unsigned copy") << Tamper::RootToUnsignedCopy;
        QTest::newRow("envelope of another key") << Tamper::EnvelopeOfAnotherKey;
        QTest::newRow("envelope missing") << Tamper::EnvelopeMissing;
        QTest::newRow("release.json differs from the envelope") << Tamper::ReleaseJsonDiffers;
        QTest::newRow("program swapped") << Tamper::ProgramSwapped;
        QTest::newRow("program is a link outside the release") << Tamper::ProgramLinkedOutside;
        QTest::newRow("release folder outside releases/ behind a link") << Tamper::FolderLinkedFromOutside;
        QTest::newRow("releases/ named in other case") << Tamper::FolderNameInOtherCase;
        QTest::newRow("active.json of 16385 bytes") << Tamper::ActiveTooLarge;
        QTest::newRow("active.json without root") << Tamper::ActiveWithoutRoot;
    }

    void handOverRefused()
    {
        QFETCH(Tamper, tamper);
        // Only a higher revision than the running build is handed over to; an equal one is
        // refused, or a build could start itself again and again.
        const qint64 revision = update::buildRevision + (tamper == Tamper::SameRevision ? 0 : 1);
        update::Release release;
        QString dir = installRelease(*key, revision, "a", &release);
        QString program = dir + u'/' + release.executable;
        // Where a wrongly started program would leave started.txt. The cases that move or copy the
        // program set it anew, or the final check would look in the wrong folder.
        QString startedIn = programFolderOf(dir, release);
        // active and root are what active.json will claim, while release and dir are what was
        // installed. The cases let the two drift apart.
        update::Release active = release;
        QString root = dir;

        switch (tamper) {
        case Tamper::None:
        case Tamper::SameRevision:
        case Tamper::ActiveTooLarge:
        case Tamper::ActiveWithoutRoot:
            break;
        // Here active.json and the program agree with each other, so only a comparison with the
        // digest in the signed envelope shows the change.
        case Tamper::ActiveDigestAndProgramSwapped: {
            QVERIFY(writeFile(program, readAll(program) + "appended"));
            active.exeSha256 = update::sha256File(program);
            break;
        }
        // The copy is complete and has the right digest, but its envelope is gone. That the signed
        // release still lies beside it must not help.
        case Tamper::RootToUnsignedCopy: {
            update::Release copy;
            root = installRelease(*key, revision, "b", &copy);
            QVERIFY(QFile::remove(root + "/release-envelope.json"));
            startedIn = programFolderOf(root, copy);
            break;
        }
        // The payload is unchanged and the signature is sound, but it was made by a different key.
        case Tamper::EnvelopeOfAnotherKey: {
            const QByteArray payload = compact(update::releaseJson(release));
            QVERIFY(writeFile(dir + "/release-envelope.json", signedEnvelope(makeSigningKey(), payload)));
            break;
        }
        case Tamper::EnvelopeMissing:
            QVERIFY(QFile::remove(dir + "/release-envelope.json"));
            break;
        // release.json and active.json carry the same edit and the program is untouched, so only
        // the envelope still holds the signed text.
        case Tamper::ReleaseJsonDiffers: {
            update::Release edited = release;
            edited.notes = "edited";
            QVERIFY(writeFile(dir + "/release.json", QJsonDocument(update::releaseJson(edited)).toJson()));
            active = edited;
            break;
        }
        case Tamper::ProgramSwapped:
            // Bytes appended to an ELF program do not stop it from running, so a start that
            // skipped the digest check would show up as started.txt.
            QVERIFY(writeFile(program, readAll(program) + "appended"));
            break;
        case Tamper::ProgramLinkedOutside: {
            const QString moved = outside.filePath("program");
            QFile::remove(moved);
            QVERIFY(QFile::rename(program, moved));
            QVERIFY(QFile::link(moved, program));
            startedIn = outside.path();
            break;
        }
        // The path in active.json still reads as one inside the releases folder. Only resolving
        // the link shows that the release lies elsewhere.
        case Tamper::FolderLinkedFromOutside: {
            const QString away = outside.filePath("release");
            QDir(away).removeRecursively();
            QVERIFY(QDir().rename(dir, away));
            QVERIFY(QFile::link(away, dir));
            startedIn = programFolderOf(away, release);
            break;
        }
        // Moves the whole releases folder to a name that differs in case and makes a new, empty
        // one. On a case-sensitive file system these are two folders, so the check of the root
        // must not ignore case.
        case Tamper::FolderNameInOtherCase: {
            const QString other = update::updatesRoot() + "/Releases";
            QVERIFY(QDir().rename(update::releasesFolder(), other));
            QVERIFY(QDir().mkpath(update::releasesFolder()));
            root = other + u'/' + QFileInfo(dir).fileName();
            startedIn = programFolderOf(root, release);
            break;
        }
        }
        QByteArray json = activeJson(active, root);
        // The filler goes before the last brace and is a proper member, so the text remains valid
        // JSON and only its size is at fault.
        if (tamper == Tamper::ActiveTooLarge)
            json.insert(json.lastIndexOf('}'), ",\"pad\":\"" + QByteArray(16385, 'x') + '"');
        // The path is still there under another name, so the file parses but has no root.
        if (tamper == Tamper::ActiveWithoutRoot)
            json.replace("\"root\"", "\"place\"");
        QVERIFY(writeFile(update::activeReleasePath(), json));

        const bool handedOver = update::handleStartup(QCoreApplication::instance(), { "/opt/zoravi/zoravi" }, options);
        if (tamper == Tamper::None) {
            QVERIFY(handedOver);
            QVERIFY(!waitForStart(startedIn).isEmpty());
            return;
        }
        QVERIFY(!handedOver);
        // A start does not wait for the program to run. Without this pause the check could pass
        // before a wrongly started program had written its file.
        QTest::qWait(200);
        QVERIFY(!QFile::exists(startedIn + "/started.txt"));
    }

    void malformedActivationRequestsEndTheProcess_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("only a process id") << QStringList { "p", "--activate-update", "1" };
        QTest::newRow("an extra argument") << QStringList { "p", "--activate-update", "1", "/x", "y" };
        QTest::newRow("the switch elsewhere") << QStringList { "p", "a.tif", "--activate-update", "1" };
    }

    // A true result tells the caller to stop and not to open as a normal program, even though
    // nothing was recorded or started.
    void malformedActivationRequestsEndTheProcess()
    {
        QFETCH(QStringList, arguments);
        update::Release release;
        const QString dir = installRelease(*key, update::buildRevision, "a", &release);
        QVERIFY(update::handleStartup(QCoreApplication::instance(), arguments, options));
        QVERIFY(!QFile::exists(update::activeReleasePath()));
        QVERIFY(!QFile::exists(programFolderOf(dir, release) + "/started.txt"));
    }

    void activationNeedsAValidOldProcessId_data()
    {
        QTest::addColumn<QString>("pid");
        QTest::addColumn<bool>("activates");
        QProcess ended;
        ended.start("/bin/true");
        QVERIFY(ended.waitForStarted(zoravi::test::HangGuardMs));
        // The id is taken while the process is known and used after it has ended, so there is
        // nothing left to wait for. The signed, blank-padded and line-ended rows are built from
        // this same id, so only their form can cause the refusal.
        const QString gone = QString::number(ended.processId());
        QVERIFY(ended.waitForFinished(zoravi::test::HangGuardMs));
        QTest::newRow("control: an ended process") << gone << true;
        QTest::newRow("zero") << "0" << false;
        QTest::newRow("negative") << "-" + gone << false;
        QTest::newRow("plus sign") << "+" + gone << false;
        QTest::newRow("leading blank") << " " + gone << false;
        QTest::newRow("line feed after") << gone + "\n" << false;
        QTest::newRow("CR LF after") << gone + "\r\n" << false;
        QTest::newRow("hexadecimal") << "0x10" << false;
        QTest::newRow("not a number") << "abc" << false;
        QTest::newRow("empty") << "" << false;
        // This is 2 to the power of 32, which would become 0 if it were cut to 32 bits.
        QTest::newRow("above 32 bits") << "4294967296" << false;
        // Waiting for the own process to end could never succeed.
        QTest::newRow("this process") << QString::number(::getpid()) << false;
    }

    void activationNeedsAValidOldProcessId()
    {
        QFETCH(QString, pid);
        QFETCH(bool, activates);
        update::Release release;
        const QString dir = installRelease(*key, update::buildRevision, "a", &release);
        // The result is true for good and bad ids alike, as the process ends either way. Only
        // active.json tells the two outcomes apart.
        QVERIFY(update::handleStartup(QCoreApplication::instance(), { "p", "--activate-update", pid, dir }, options));
        QCOMPARE(QFile::exists(update::activeReleasePath()), activates);
        if (activates)
            QVERIFY(!waitForStart(QFileInfo(programFolderOf(dir, release)).canonicalFilePath()).isEmpty());
    }

    void activationWaitsForTheOldProcessToEnd()
    {
        update::Release release;
        const QString dir = installRelease(*key, update::buildRevision, "a", &release);
        QProcess old;
        old.start("/bin/sleep", { "30" });
        QVERIFY(old.waitForStarted(zoravi::test::HangGuardMs));
        // Unset only if the activation still waits when the old process is ended.
        bool activeBeforeEnd = true;
        // The timer can fire only if the wait inside handleStartup runs the event loop. It notes
        // whether active.json exists yet and then ends the old process, which lets the activation
        // go on.
        QTimer::singleShot(500, &old, [&] {
            activeBeforeEnd = QFile::exists(update::activeReleasePath());
            old.kill();
        });
        // The folder is given with a trailing "/." so that the check below can tell whether
        // active.json stores the canonical path or the text it was given.
        const QStringList arguments { "p", "--activate-update", QString::number(old.processId()), dir + "/." };
        QVERIFY(update::handleStartup(QCoreApplication::instance(), arguments, options));
        QVERIFY(!activeBeforeEnd);

        const QString canonical = QFileInfo(dir).canonicalFilePath();
        const QJsonObject active = QJsonDocument::fromJson(readAll(update::activeReleasePath())).object();
        QCOMPARE(active.value("root").toString(), canonical);
        // active.json is a release description with an added root, so the same parser reads it and
        // has to give back every field.
        QCOMPARE(update::parseRelease(readAll(update::activeReleasePath())), release);
        const QString folder = QFileInfo(programFolderOf(dir, release)).canonicalFilePath();
        QCOMPARE(waitForStart(folder), QStringList { folder });

        // The activated build, started again, finds itself active and starts normally.
        QVERIFY(!update::handleStartup(QCoreApplication::instance(), { "p" }, options));
        old.waitForFinished(zoravi::test::HangGuardMs);
    }

    void oldProcessThatNeverEndsLeavesEverythingAsItWas()
    {
        update::Release release;
        const QString dir = installRelease(*key, update::buildRevision, "a", &release);
        const QByteArray previous = "{\"previous\": true}\n";
        QVERIFY(writeFile(update::activeReleasePath(), previous));
        QProcess old;
        old.start("/bin/sleep", { "30" });
        QVERIFY(old.waitForStarted(zoravi::test::HangGuardMs));
        update::StartupOptions shortWait = options;
        // The old process sleeps for 30 seconds, so a limit of 300 ms runs out first.
        shortWait.oldProcessWaitLimit = 300ms;
        const QStringList arguments { "p", "--activate-update", QString::number(old.processId()), dir };
        QVERIFY(update::handleStartup(QCoreApplication::instance(), arguments, shortWait));
        // The old file is still there byte for byte, so active.json must not be written before the
        // old process has ended.
        QCOMPARE(readAll(update::activeReleasePath()), previous);
        QVERIFY(!QFile::exists(programFolderOf(dir, release) + "/started.txt"));
        old.kill();
        old.waitForFinished(zoravi::test::HangGuardMs);
    }

    void failedStartRestoresThePreviousChoice()
    {
        update::Release release;
        const QString dir = installRelease(*key, update::buildRevision, "a", &release);
        // Without any execute bit the program cannot run, not even for root; its digest is unchanged.
        QVERIFY(QFile::setPermissions(dir + u'/' + release.executable, QFileDevice::ReadOwner | QFileDevice::WriteOwner));

        // This text describes no release, so it can be restored only as saved bytes, not by
        // parsing it and writing it again.
        const QByteArray previous = "{\"kept\": \"byte for byte\"}\n";
        QVERIFY(writeFile(update::activeReleasePath(), previous));
        QVERIFY(!update::activateRelease(dir, options));
        QCOMPARE(readAll(update::activeReleasePath()), previous);

        // The second round has no earlier file: a failed start must then leave none behind, rather
        // than an empty or half-valid choice.
        QVERIFY(QFile::remove(update::activeReleasePath()));
        QVERIFY(!update::activateRelease(dir, options));
        QVERIFY(!QFile::exists(update::activeReleasePath()));
    }

    void activationRefusesAnythingButThisBuildInsideReleases()
    {
        update::Release newer;
        const QString newerDir = installRelease(*key, update::buildRevision + 1, "n", &newer);
        // The newer release is properly signed and in the right place, but a build activates only
        // its own revision.
        QVERIFY(!update::activateRelease(newerDir, options));

        update::Release same;
        const QString sameDir = installRelease(*key, update::buildRevision, "s", &same);
        const QString away = outside.filePath("activation");
        QDir(away).removeRecursively();
        QVERIFY(QDir().rename(sameDir, away));
        QVERIFY(!update::activateRelease(away, options));
        // The release was moved away, so its former path no longer exists and has to be refused as
        // well.
        QVERIFY(!update::activateRelease(sameDir, options));

        update::StartupOptions noKey = options;
        noKey.key.reset();
        const QString again = installRelease(*key, update::buildRevision, "t", &same);
        QVERIFY(!update::activateRelease(again, noKey));
        // Default options do not hold the test's key either, so the envelope cannot be verified
        // with them.
        QVERIFY(!update::activateRelease(again, update::StartupOptions {}));
        QVERIFY(!QFile::exists(update::activeReleasePath()));
        // The same folder is accepted once the key is given, which shows that the two refusals
        // before it were due to the key.
        QVERIFY(update::activateRelease(again, options));
    }

    void resolvedProgramIsCanonicalAndChecked()
    {
        update::Release release;
        const QString dir = installRelease(*key, update::buildRevision, "a", &release);
        const QString expected = QFileInfo(dir + u'/' + release.executable).canonicalFilePath();
        // The detour through native/.. has to disappear from the result, which is the canonical
        // path of the program.
        QCOMPARE(update::resolveReleaseExecutable(dir + "/native/..", release), expected);
        update::Release other = release;
        // A well-formed digest of 64 digits that does not match the file gives an empty path,
        // which callers must read as a refusal.
        other.exeSha256 = QString(64, u'0');
        QCOMPARE(update::resolveReleaseExecutable(dir, other), QString());
    }

    void startReleaseProcessRunsTheProgramInItsFolder()
    {
        QTemporaryDir folder;
        const QString program = folder.filePath("program");
        QVERIFY(QFile::copy(ZORAVI_TEST_RELEASE_PROGRAM, program));
        QVERIFY(update::startReleaseProcess(program, { "a b", "" }));
        QCOMPARE(waitForStart(QFileInfo(folder.path()).canonicalFilePath()),
                 (QStringList { QFileInfo(folder.path()).canonicalFilePath(), "a b", "" }));
        // Both a missing program and one without an execute bit have to be reported by the return
        // value. activateRelease depends on such a report to put the previous choice back.
        QVERIFY(!update::startReleaseProcess(folder.filePath("missing"), {}));
        QVERIFY(QFile::setPermissions(program, QFileDevice::ReadOwner));
        QVERIFY(!update::startReleaseProcess(program, {}));
    }
};

ZORAVI_TEST_GUILESS_MAIN(TestHandover)
#include "tst_handover.moc"
