// The single-image picker of the cloud panels: a tall button showing a preview of the chosen image (its embedded or
// quick picture, else a full decode within a budget; made on a pool thread, never on the GUI thread), a file dialog
// on click, one supported local image by drop, and a label saying why a file was refused (its type, or its data cut
// short or damaged).
#pragma once

#include <QString>
#include <QWidget>

class QDragEnterEvent;
class QDropEvent;
class QImage;
class QLabel;
class QPushButton;

namespace zoravi::cloud {

// The cloud file-type test: the suffix after the last dot of the file name, lower-cased, is tif, tiff, png, jpg
// or jpeg. The file itself is not opened.
bool isSupportedCloudImage(const QString& path);

// The job's decoder far away only warns about data cut short or damaged: the reason such a file is refused with
// before it is sent; empty when its data is whole. Decodes the file: call it off the GUI thread.
QString cloudImageDataRefusal(const QString& path);

class ImageInput : public QWidget {
    Q_OBJECT

public:
    explicit ImageInput(QWidget* parent = nullptr);
    ~ImageInput() override;

    // Offers a path from the owner, the file dialog or a drop; ignored while busy.
    void select(const QString& path);
    // Asks for one image; only while not busy.
    void chooseFile();
    void setBusy(bool busy);
    const QString& path() const { return m_path; }

signals:
    // A path was accepted; its preview follows later.
    void changed();

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    // A refusal clears the chosen path and says why under the button.
    void showPreview(quint64 generation, const QImage& image, const QString& refusal);
    // The local file of a drag that carries exactly one supported local file; empty otherwise.
    QString droppableFile(const QDropEvent* event) const;

    QPushButton* m_button = nullptr;
    QLabel* m_errorLabel = nullptr;
    QString m_path;
    quint64 m_generation = 0;
};

}  // namespace zoravi::cloud
