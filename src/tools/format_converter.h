// One image conversion at a time through ImageMagick in a private temporary folder (JCH designs first decoded by
// the program's own "--decode-jch" mode), the result checked by reading it back and then placed at the chosen
// target without ever replacing a file there. A source cut short or damaged is refused by our own check beside
// ImageMagick, which converts it with grey in place of the missing part. The source is never opened for writing.
#pragma once

#include <QFutureWatcher>
#include <QObject>
#include <QProcess>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <atomic>
#include <memory>

namespace zoravi {

// Largest output the converter makes, checked by the dialog before it starts one.
constexpr qint64 maxConvertPixels = 200000000;
constexpr int maxIcoSide = 256;

class MagickInput;

// "tif", "png", "jpg", "bmp", "ico" or "webp" for "TIF", "PNG", "JPG", "BMP", "ICO" or "WebP" (exact case);
// empty for anything else.
QString formatExtension(const QString& format);

// True for exactly "PNG", "JPG", "TIF" and "BMP": the formats that record a resolution.
bool formatSupportsDpi(const QString& format);

class FormatConverter : public QObject {
    Q_OBJECT

public:
    explicit FormatConverter(QObject* parent = nullptr);
    // Cancels a running conversion: the child is killed and the temporary folder removed.
    ~FormatConverter() override;

    // False without a signal while a conversion runs. Otherwise false when the request is refused (completed has
    // then been emitted already), true when the child started: exactly one completed follows unless cancel comes
    // first. outputSize (-1, -1) keeps the source size; dpi 0 writes no resolution.
    bool start(const QString& source, const QString& target, const QString& format, QSize sourceSize,
               QSize outputSize, int dpi, bool freeProportions);
    // Ends a running conversion silently.
    void cancel();
    bool isRunning() const { return running; }

    // The complete ImageMagick argument list of the current (or last) conversion.
    QStringList arguments() const { return magickArguments; }

signals:
    void completed(bool success, QString message);

private:
    bool run(const QString& source, const QString& target, const QString& format, QSize sourceSize,
             QSize outputSize, int dpi, bool freeProportions);
    bool refuse(const QString& message);
    void launch(const QString& program, const QStringList& arguments);
    void onTimeout();
    void onProcessError(QProcess::ProcessError error);
    void onFinished(int exitCode, QProcess::ExitStatus exitStatus);
    void continueAfterJch();
    void onSourceChecked(QFutureWatcher<QString>* watcher);
    void conclude();
    void deliver();
    void fail(const QString& message);
    void finishRun();

    QProcess process;
    QTimer timer;
    std::unique_ptr<MagickInput> tempDir;
    QString target;
    QString outputPath;
    QString format;
    QSize sourceSize { -1, -1 };
    QSize outputSize { -1, -1 };
    QString jchIntermediate;
    QStringList magickArguments;
    bool decodingJch = false;
    bool running = false;
    bool timedOut = false;
    // The source's own completeness check, run beside ImageMagick, which converts a file cut short without an error.
    QFutureWatcher<QString>* sourceCheck = nullptr;
    std::shared_ptr<std::atomic<bool>> sourceCheckCancel;
    QString sourceRefusal;
    bool magickFinished = false;
    QString magickFailure;  // empty when ImageMagick succeeded
};

// Test seams: the program started in the "--decode-jch" mode (default: this executable) and the time limit of
// each child run (default 600,000 ms).
void setJchHelperProgramForTesting(const QString& program);
void setConversionTimeLimitForTesting(int milliseconds);

}  // namespace zoravi
