// The global Alt+Q hotkey: freezes the screen under the pointer in a selection overlay and pins every finished
// selection as a floating window; closes them all when it goes away.
#pragma once

#include <QAbstractNativeEventFilter>
#include <QList>
#include <QObject>
#include <QPixmap>
#include <QPointer>

#include <memory>

namespace zoravi {

namespace platform {
class GlobalKeyGrab;
}

class PinnedScreenshot;
class ScreenshotSelection;

class ScreenshotHotkey : public QObject, public QAbstractNativeEventFilter {
    Q_OBJECT

public:
    explicit ScreenshotHotkey(QObject* parent = nullptr);
    ~ScreenshotHotkey() override;

    bool isRegistered() const { return m_registered; }
    // Why registration failed: an X protocol error code (10 when another program holds Alt+Q), or 256 when the
    // program does not run on X11; 0 when registered.
    quint32 registrationError() const { return m_registrationError; }

signals:
    // A ready-to-show text saying why no screenshot could be taken.
    void captureFailed(QString message);

private:
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;
    void capture();
    void pinScreenshot(QPixmap image, QPoint screenPosition);

    bool m_registered = false;
    quint32 m_registrationError = 0;
    QPointer<ScreenshotSelection> m_selection;
    QList<QPointer<PinnedScreenshot>> m_pinned;
    std::unique_ptr<platform::GlobalKeyGrab> m_grab;
};

}  // namespace zoravi
