// The parameter panel of a cloud category in the workflow dock: the separation panel (its parameter form) or the
// auto-colour panel (correction tables). It takes one image through its image input, or the supported images of
// the gallery selection, builds the job parameters and hands them on through its signals; it sends nothing itself.
#pragma once

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QWidget>

class QCheckBox;
class QComboBox;
class QDragEnterEvent;
class QDropEvent;
class QFormLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QVBoxLayout;

namespace zoravi::cloud {

class ImageInput;
class ProfileSettings;

class Panel : public QWidget {
    Q_OBJECT

public:
    Panel(bool separation, QWidget* parent = nullptr);
    ~Panel() override;

    // locked: no new submissions; profileChangePending also locks. Resets the image input's busy state.
    void setAvailability(bool locked, const QJsonArray& profiles, const QJsonArray& records, const QString& status,
                         bool profileChangePending);
    // The supported images of the gallery selection and the number of selected items; a count above 0 replaces
    // the image input by the selection (batch mode).
    void setGallerySelection(const QStringList& paths, int count);

    void chooseImage();
    void selectImage(const QString& path);
    QString imagePath() const;

signals:
    void recordsRequested();
    void batchSubmitted(const QStringList& paths, const QString& action, const QJsonObject& params);
    void submitted(const QString& path, const QString& action, const QJsonObject& params);
    void remarkRequested(const QString& id, const QString& label);
    void removeProfileRequested(const QString& id);

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void setupSelection(QVBoxLayout* layout);
    void setupSeparationForm(QFormLayout* form);
    void startProcessing();
    // Checks the files' data, then submits the whole ones and names the others with their reasons.
    void submitCheckedBatch(const QStringList& paths, const QString& action, const QJsonObject& params);
    void updateStartButton();

    bool m_separationMode = false;
    bool m_locked = false;
    QStringList m_selectionPaths;
    bool m_batch = false;
    bool m_checkingBatch = false;
    ImageInput* m_imageInput = nullptr;
    ProfileSettings* m_profileSettings = nullptr;
    QComboBox* m_modeCombo = nullptr;
    QComboBox* m_underbaseCombo = nullptr;
    QLineEdit* m_garmentEdit = nullptr;
    QCheckBox* m_vectorCheck = nullptr;
    QSpinBox* m_inkSpin = nullptr;
    QHash<QString, QLineEdit*> m_detailEdits;
    QLabel* m_noteLabel = nullptr;
    QLabel* m_selectionLabel = nullptr;
    QLabel* m_batchRefusalLabel = nullptr;
    QPushButton* m_startButton = nullptr;
};

}  // namespace zoravi::cloud
