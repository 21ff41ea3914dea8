// The theme controller with a temporary settings file: loading, switching, coalesced background saves, the save
// at exit, theme hooks and frozen windows.
#include "support/blocked_pipe.h"
#include "support/temp_env.h"
#include "support/test_main.h"
#include "ui_theme/controller.h"
#include "ui_theme/style_sheets.h"
#include "ui_theme/theme.h"
#include "ui_theme/theme_settings_writer.h"

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QSemaphore>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QWidget>

#include <atomic>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

using namespace zoravi::ui_theme;

namespace {

QString savedTheme(const QString& path)
{
    return QSettings(path, QSettings::IniFormat).value(QStringLiteral("appearance/theme")).toString();
}

// The local settings object writes its value out when it is destroyed, so the file is ready once
// this returns.
void writeSaved(const QString& path, const QString& value)
{
    QSettings settings(path, QSettings::IniFormat);
    settings.setValue(QStringLiteral("appearance/theme"), value);
}

// A write function that records the names and holds each write until the test releases it.
struct GatedWrites {
    // Starts without permits, so every write blocks until the test releases one. This works only
    // because the writer calls the function off the requesting thread; otherwise the first request
    // would never return.
    QSemaphore gate;
    // Guards the names, which the writing thread appends while the test reads them through
    // written().
    QMutex mutex;
    QStringList names;

    ThemeSettingsWriter::WriteFunction function()
    {
        return [this](const QString&, const QString& name) {
            gate.acquire();
            QMutexLocker lock(&mutex);
            names.append(name);
            return true;
        };
    }
    QStringList written()
    {
        QMutexLocker lock(&mutex);
        return names;
    }
};

}  // namespace

class ControllerTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;

    QString settingsFile(const char* name) const { return m_dir.filePath(QLatin1String(name)); }

private slots:
    void loadsTheSavedTheme_data()
    {
        QTest::addColumn<QString>("saved");
        QTest::addColumn<int>("theme");
        QTest::newRow("girl") << "girl" << 2;
        QTest::newRow("light") << "light" << 1;
        // Names are matched with their case, so "Girl" falls back to theme 3 just like an unknown
        // or missing name.
        QTest::newRow("case differs") << "Girl" << 3;
        QTest::newRow("unknown") << "sepia" << 3;
        QTest::newRow("missing") << "" << 3;
    }
    void loadsTheSavedTheme()
    {
        QFETCH(QString, saved);
        QFETCH(int, theme);
        const QString path = settingsFile("load.ini");
        // All rows share one file, so the previous row's value is removed first. The empty row
        // then runs with no file at all.
        QFile::remove(path);
        if (!saved.isEmpty())
            writeSaved(path, saved);
        Controller controller(nullptr, path);
        QCOMPARE(controller.theme(), theme);
        QCOMPARE(currentTheme(), theme);
        QCOMPARE(qApp->styleSheet(), styleSheet(theme));
        QCOMPARE(QApplication::palette().color(QPalette::Window), QColor::fromString(colors(theme).window));
        QVERIFY(qApp->findChild<QObject*>(QStringLiteral("zoraviRoundedMenus"), Qt::FindDirectChildrenOnly));
        QVERIFY(qApp->findChild<QObject*>(QStringLiteral("passiveInputGuard"), Qt::FindDirectChildrenOnly));
    }

    void settingsPathFromTheEnvironment()
    {
        // A folder that does not exist yet is created by the first save.
        const QString path = m_dir.filePath(QStringLiteral("deeper/still/appearance.ini"));
        zoravi::test::ScopedEnv env("ZORAVI_APPEARANCE_SETTINGS", path.toUtf8());
        {
            // An empty path makes the controller take its file from the environment variable set
            // above.
            Controller controller(nullptr, QString());
            QCOMPARE(controller.settingsPath(), path);
            QSignalSpy saved(&controller, &Controller::settingsSaved);
            controller.setTheme(Fantasy);
            QVERIFY(saved.wait(zoravi::test::HangGuardMs));
            QCOMPARE(saved.at(0).at(0).toBool(), true);
        }
        QCOMPARE(savedTheme(path), QStringLiteral("fantasy"));
    }

    void switching()
    {
        const QString path = settingsFile("switch.ini");
        // Beginning from a known theme makes the second call below a request for the theme already
        // in use. Neither it nor the negative number may emit changed.
        writeSaved(path, QStringLiteral("dark"));
        Controller controller(nullptr, path);
        QSignalSpy changed(&controller, &Controller::changed);
        QSignalSpy saved(&controller, &Controller::settingsSaved);

        controller.setTheme(-1);
        controller.setTheme(Dark);
        QCOMPARE(changed.count(), 0);

        bool switchingSeen = false;
        int themeSeen = -1;
        // Records the state from inside the signal: the new theme is already current there, while
        // isSwitching() is still true.
        const QMetaObject::Connection watch = connect(&controller, &Controller::changed, this, [&] {
            switchingSeen = controller.isSwitching();
            themeSeen = currentTheme();
        });
        controller.setTheme(Girl);
        // Disconnected so that the later switch cannot overwrite the recorded values, which the
        // lambda holds by reference.
        disconnect(watch);
        QCOMPARE(themeSeen, int(Girl));
        QCOMPARE(changed.count(), 1);
        QVERIFY(switchingSeen);
        QVERIFY(!controller.isSwitching());
        QCOMPARE(qApp->property("zoraviTheme").toString(), QStringLiteral("girl"));
        QCOMPARE(qApp->styleSheet(), styleSheet(Girl));
        QVERIFY(saved.wait(zoravi::test::HangGuardMs));
        QCOMPARE(savedTheme(path), QStringLiteral("girl"));

        // A number that is too large selects Cyber and is saved, unlike the negative one above,
        // which is ignored.
        controller.setTheme(42);
        QCOMPARE(controller.theme(), int(Cyber));
        QVERIFY(saved.wait(zoravi::test::HangGuardMs));
        QCOMPARE(savedTheme(path), QStringLiteral("cyber"));
    }

    // Three quick requests while the first write runs: the first name, then only the third.
    void writesCoalesce()
    {
        GatedWrites writes;
        ThemeSettingsWriter writer(settingsFile("unused.ini"), nullptr, writes.function());
        QSignalSpy saved(&writer, &ThemeSettingsWriter::saved);
        // The closed gate holds "girl" in its write. "lime" then waits as the pending name until
        // "light" replaces it, so two permits are enough for three requests.
        writer.request(QStringLiteral("girl"));
        writer.request(QStringLiteral("lime"));
        writer.request(QStringLiteral("light"));
        writes.gate.release(2);
        QTRY_COMPARE(saved.count(), 2);
        QCOMPARE(writes.written(), (QStringList { "girl", "light" }));
        // Leaves time for a surplus signal to arrive before the count is checked again.
        QTest::qWait(50);
        QCOMPARE(saved.count(), 2);
    }

    // A name still pending when the writer goes is written before it is gone.
    void pendingNameWrittenAtExit()
    {
        GatedWrites writes;
        {
            ThemeSettingsWriter writer(settingsFile("unused.ini"), nullptr, writes.function());
            writer.request(QStringLiteral("girl"));
            writer.request(QStringLiteral("lime"));
            // The permits must be given before the scope ends: the writer's destructor waits for
            // its writes, and with the gate closed it would wait forever.
            writes.gate.release(2);
        }
        QCOMPARE(writes.written(), (QStringList { "girl", "lime" }));
    }

    void switchJustBeforeExitIsSaved()
    {
        const QString path = settingsFile("exit.ini");
        writeSaved(path, QStringLiteral("dark"));
        {
            // The scope ends without waiting for a save. Whether "lime" reaches the file in
            // between does not matter; the last theme must be there once the controller is gone.
            Controller controller(nullptr, path);
            controller.setTheme(Lime);
            controller.setTheme(Light);
        }
        QCOMPARE(savedTheme(path), QStringLiteral("light"));
        // The next start applies it.
        Controller restarted(nullptr, path);
        QCOMPARE(restarted.theme(), int(Light));
        QCOMPARE(qApp->property("zoraviTheme").toString(), QStringLiteral("light"));
    }

    void failedWriteIsReported()
    {
        // A file where the settings folder should be.
        const QString blocker = settingsFile("blocker");
        QFile file(blocker);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        Controller controller(nullptr, blocker + QStringLiteral("/appearance.ini"));
        QSignalSpy saved(&controller, &Controller::settingsSaved);
        // Picks a theme other than the current one, since asking for the same theme changes
        // nothing and no save result would follow.
        controller.setTheme(controller.theme() == Girl ? Dark : Girl);
        QVERIFY(saved.wait(zoravi::test::HangGuardMs));
        QCOMPARE(saved.at(0).at(0).toBool(), false);
        QVERIFY(!writeThemeSetting(blocker + QStringLiteral("/x.ini"), QStringLiteral("dark")));
    }

    // A named pipe where the settings file belongs is neither read nor written: start-up and a theme switch go on
    // at once with the default theme, and the pipe stays as it was.
    void namedPipeSettingsNeverBlock()
    {
        const QString path = settingsFile("pipe.ini");
        zoravi::test::BlockedPipe pipe(path);
        QVERIFY(pipe.isMade());
        // Frees any reader that opens the pipe (and remembers it did), so a regression fails instead of hanging.
        std::atomic<bool> finished { false };
        std::atomic<bool> readerSeen { false };
        std::thread rescuer([&] {
            while (!finished.load()) {
                // On a pipe, a non-blocking open for writing fails while nobody has it open for
                // reading. Success therefore proves a reader, and closing again gives that reader
                // an end of file, so it can go on.
                const int writer = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (writer >= 0) {
                    readerSeen = true;
                    ::close(writer);
                }
                QThread::msleep(2);
            }
        });
        {
            Controller controller(nullptr, path);
            QCOMPARE(controller.theme(), themeFromName(QStringLiteral("cyber")));
            QSignalSpy saved(&controller, &Controller::settingsSaved);
            controller.setTheme(Light);
            QVERIFY(saved.wait(zoravi::test::HangGuardMs));
            QCOMPARE(saved.at(0).at(0).toBool(), false);
            QVERIFY(!isUsableSettingsFile(path));
            QVERIFY(!writeThemeSetting(path, QStringLiteral("dark")));
        }
        // Set only after the controller is gone, so its reads and its background save were watched
        // to the end. The flag must come before join, or the thread would keep looping.
        finished = true;
        rescuer.join();
        QVERIFY(!readerSeen.load());
        // Together these two checks show that the pipe was neither deleted nor replaced by a
        // regular file.
        QVERIFY(!QFileInfo(path).isFile());
        QVERIFY(QFileInfo::exists(path));
    }

    void hooksFollowSwitchesWhileTheWidgetLives()
    {
        const QString path = settingsFile("hooks.ini");
        writeSaved(path, QStringLiteral("dark"));
        auto* own = new Controller(qApp, path);
        // The shared controller() lookup goes by this object name, so the hook installed below
        // follows this instance and its temporary file.
        own->setObjectName(QStringLiteral("zoraviThemeController"));
        QCOMPARE(controller(), own);

        int runs = 0;
        QString seenWindow;
        auto* widget = new QWidget;
        // The hook runs once at installation, then once per switch. The count is 1 after this call
        // and 2 after the change to Light.
        installThemeHook(widget, [&] {
            ++runs;
            seenWindow = colors().window;
        });
        QCOMPARE(runs, 1);
        QCOMPARE(widget->palette().color(QPalette::Window), QColor::fromString(colors(Dark).window));
        own->setTheme(Light);
        QCOMPARE(runs, 2);
        QCOMPARE(seenWindow, colors(Light).window);
        QCOMPARE(widget->palette().color(QPalette::Window), QColor::fromString(colors(Light).window));
        // The hook ends with its widget: the next switch leaves the count at 2.
        delete widget;
        own->setTheme(Dark);
        QCOMPARE(runs, 2);
        // The application owns this controller, so without the deletion later tests would still
        // find it by name.
        delete own;
    }

    void frozenWindowsStayFrozen()
    {
        Controller controller(nullptr, settingsFile("frozen.ini"));
        QWidget frozen;
        QWidget live;
        frozen.show();
        live.show();
        // Updates are off before the switch, so the controller must tell windows it froze itself
        // from those that were frozen already, and unfreeze only its own.
        frozen.setUpdatesEnabled(false);
        bool liveFrozenDuringSwitch = false;
        // Sampled inside the signal, because the live window is frozen only during the switch and
        // looks normal again once setTheme returns.
        connect(&controller, &Controller::changed, this, [&] { liveFrozenDuringSwitch = !live.updatesEnabled(); });
        controller.setTheme(controller.theme() == Lime ? Dark : Lime);
        QVERIFY(liveFrozenDuringSwitch);
        QVERIFY(live.updatesEnabled());
        QVERIFY(!frozen.updatesEnabled());
    }
};

ZORAVI_TEST_MAIN(ControllerTest)
#include "tst_controller.moc"
