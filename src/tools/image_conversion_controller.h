// Front end of format conversion: on the panel's request it converts the image shown on the canvas or the one
// image selected in the gallery (read in the background first), checks the size choices, asks for an unoccupied
// target with a save dialog and runs the converter, reporting through status messages and warning boxes.
#pragma once

#include <QObject>
#include <QSize>
#include <QString>
#include <QStringList>

#include <functional>

class QWidget;

namespace zoravi {

class ConversionPanel;
class FolderBrowser;
class FormatConverter;
struct Preview;

class ImageConversionController : public QObject {
    Q_OBJECT

public:
    // The image the canvas shows: its path (empty when none) and the pixel size of its file.
    struct CanvasImage {
        QString path;
        QSize sourceSize { -1, -1 };
    };

    // dialogParent (the main window) is the parent of every box and of the save dialog, and this object's parent.
    ImageConversionController(ConversionPanel* panel, std::function<CanvasImage()> canvasImage,
                              QWidget* dialogParent);

    // From now on the panel's start converts the canvas image, or the gallery selection while galleryShown().
    void connectWorkflow(FolderBrowser* browser, std::function<bool()> galleryShown);
    void startForFiles(const QStringList& files);
    void convertOpenImage();
    // Drops a pending read, stops a running conversion and clears the busy state, silently.
    void cancel();

signals:
    void statusMessage(const QString& message, int timeout = 0);

private:
    void onRequested();
    void onSourceRead(const QString& path, quint64 request, const Preview& preview);
    void startConversion(const QString& source, QSize sourceSize, int sourceDpi);
    bool checkOutputSize(const QString& format, QSize outputSize);
    QString chooseTarget(const QString& source, const QString& format, QSize outputSize, int dpi);
    void onConversionCompleted(bool success, const QString& message);
    void setBusy(bool busy);

    ConversionPanel* panel;
    std::function<CanvasImage()> canvasImage;
    QWidget* dialogParent;
    FormatConverter* converter;
    FolderBrowser* browser = nullptr;
    std::function<bool()> galleryShown;
    bool readingSource = false;
    quint64 requestCounter = 0;
};

}  // namespace zoravi
