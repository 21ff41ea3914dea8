// Alt+Q to a painted selection overlay on a 3840 x 2160 X server of its own, against ImageMagick's
// `import -window root` grabbing the same screen. Both include the trip through the X server.
#include "app/screenshot_hotkey.h"
#include "app/screenshot_selection.h"
#include "bench_harness.h"
#include "platform/global_key_grab.h"
#include "support/fake_input.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QProcess>

#include <X11/keysym.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

using namespace zoravi;

namespace {

// Marks the first paint of an overlay.
class PaintWatch : public QObject {
public:
    bool painted = false;
    // Turns null by itself once the overlay is destroyed, which main waits for between runs.
    QPointer<QWidget> overlay;

protected:
    // Installed on the application, the filter sees the event before the widget does, so the flag
    // is set just ahead of the painting. Returning false lets the paint go on.
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint) {
            if (auto* selection = qobject_cast<ScreenshotSelection*>(watched)) {
                painted = true;
                overlay = selection;
            }
        }
        return false;
    }
};

// Waits until the X server has handled everything this connection sent.
void roundTrip(xcb_connection_t* connection)
{
    // The server answers a connection's requests in order, so this reply means the earlier ones
    // are done. The caller owns the reply and must free it.
    std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
}

// Needs at least one sample. With 20 samples the median is index 10, the upper of the two middle
// values.
bench::Timing summarise(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    bench::Timing timing;
    timing.minMs = samples.front();
    timing.maxMs = samples.back();
    timing.medianMs = samples[samples.size() / 2];
    timing.peakRssKb = bench::peakRssKb();
    return timing;
}

}  // namespace

int main(int argc, char** argv)
{
    const int runs = bench::runsFromArguments(argc, argv, 20);
    QProcess server;
    // With -displayfd 1 the server picks a free display number and writes it to its standard
    // output once it is ready, so the first output also signals the start.
    server.start(QStringLiteral("Xvfb"), { "-displayfd", "1", "-screen", "0", "3840x2160x24", "-nolisten", "tcp" });
    if (!server.waitForStarted() || !server.waitForReadyRead(10000)) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    const QByteArray display = ":" + server.readLine().trimmed();
    // Both variables must be set before QApplication is built, since it connects then. Child
    // processes inherit DISPLAY, so import grabs this same screen.
    qputenv("DISPLAY", display);
    qputenv("QT_QPA_PLATFORM", "xcb");

    {
        // The inner block destroys the application and its X connections before the server is
        // stopped below.
        QApplication app(argc, argv);
        ScreenshotHotkey hotkey;
        test::FakeInput input(display);
        if (!hotkey.isRegistered() || !input.isOpen()) {
            std::fprintf(stderr, "no hotkey on the benchmark's X server\n");
            return 1;
        }
        xcb_connection_t* connection = platform::applicationX11Target().connection;
        PaintWatch watch;
        app.installEventFilter(&watch);
        input.moveTo(QPoint(1000, 1000));

        std::vector<double> samples;
        for (int i = 0; i <= runs; ++i) {
            // Cleared before the keys are sent, or the previous run's paint would end the wait at
            // once.
            watch.painted = false;
            QElapsedTimer clock;
            clock.start();
            input.tap({ XK_Alt_L, XK_q });
            while (!watch.painted)
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
            roundTrip(connection);
            if (i > 0)  // the first run warms up
                samples.push_back(clock.nsecsElapsed() / 1e6);
            watch.overlay->close();
            // The sample is already taken, so teardown isn't counted. The next tap comes only
            // after this overlay is gone.
            while (watch.overlay)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        const std::optional<bench::Timing> peer = bench::timePeer(
            runs, bench::findTool(QStringLiteral("import")), { "-silent", "-window", "root", "ppm:/dev/null" });
        bench::report(QStringLiteral("Alt+Q to painted overlay, 3840x2160"), summarise(samples), peer,
                      QStringLiteral("import -window root"));
    }
    server.terminate();
    server.waitForFinished(5000);
    return 0;
}
