// The cloud parameter panels offscreen: what each start emits (single image or gallery batch), the selection
// texts and start button per mode, the detailed-parameter error, the availability lock, the correction-table
// choice of the auto-colour panel and drops on the panel.
#include "cloud/image_input.h"
#include "cloud/panel.h"

#include "imaging/image_completeness.h"
#include "support/continuous_tone.h"
#include "support/damaged_images.h"
#include "support/test_main.h"
#include "support/theme_settings.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QGroupBox>
#include <QImage>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>
#include <QUrl>

using namespace zoravi;
using namespace zoravi::cloud;

namespace {

// The suffix of the path selects the file format. Returns the path on success and an empty string
// when saving failed, which init() checks before a test goes on.
QString writePhoto(const QString& path, quint32 seed)
{
    // RGB888 has three bytes per pixel, which is the 3 passed to the fill below; the two must
    // change together.
    QImage image(48, 32, QImage::Format_RGB888);
    for (int y = 0; y < image.height(); ++y)
        test::fillContinuousTone(y, image.scanLine(y), image.width(), 3, seed);
    return image.save(path) ? path : QString();
}

// One entry of the table list given to setAvailability. The label may be empty, as in the second
// table of the auto-colour test.
QJsonObject table(const QString& id, const QString& label)
{
    return { { "id", id }, { "label", label }, { "name", "scan.tif" } };
}

// Sends a drag enter and then a drop straight to the widget and is true only if both were
// accepted. The drop is sent even after a refused enter, so the drop handler has to refuse bad
// content by itself. The mime data lives on the stack, which is enough because sendEvent returns
// after the handlers have run.
bool dropOn(QWidget* target, const QList<QUrl>& urls)
{
    QMimeData data;
    data.setUrls(urls);
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    // Clearing the flag first means that an accepted event was accepted by the receiver and not by
    // its initial state.
    enter.setAccepted(false);
    QCoreApplication::sendEvent(target, &enter);
    QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    drop.setAccepted(false);
    QCoreApplication::sendEvent(target, &drop);
    return enter.isAccepted() && drop.isAccepted();
}

}  // namespace

// The tests drive the panel as a user would: they find its widgets by object name or visible text,
// click, and read the emitted signals with QSignalSpy. Object names and captions are therefore
// part of what is tested, and renaming one in the panel breaks the lookups here. Each test builds
// its own panel; only the temporary folder and the photo in it come from init().
class TestPanel : public QObject {
    Q_OBJECT

private slots:
    // Runs before each test, so files written by one test never reach the next.
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        m_photo = writePhoto(m_dir->filePath("photo.png"), 1);
        QVERIFY(!m_photo.isEmpty());
    }

    void cleanup()
    {
        // Tasks in the global pool may still be reading files of the folder. Wait for them before
        // the folder is deleted.
        QThreadPool::globalInstance()->waitForDone();
        m_dir.reset();
    }

    void separationDefaults()
    {
        Panel panel(true);
        QCOMPARE(panel.objectName(), QStringLiteral("separationPanel"));
        QPushButton* start = startButton(panel);
        QCOMPARE(start->text(), QStringLiteral("开始处理"));
        QVERIFY(!start->isEnabled());
        QCOMPARE(panel.findChild<QSpinBox*>("separationInks")->specialValueText(), QStringLiteral("自动判断"));
        // isHidden() asks about the widget's own state. isVisible() would be false here for any
        // child, because the panel has not been shown.
        QVERIFY(panel.findChild<QGroupBox*>()->isHidden());
        QCOMPARE(panel.findChildren<QLineEdit*>(QRegularExpression("^separation_")).size(), 13);

        QSignalSpy submitted(&panel, &Panel::submitted);
        panel.selectImage(m_photo);
        QCOMPARE(panel.imagePath(), m_photo);
        QVERIFY(start->isEnabled());
        start->click();
        QCOMPARE(submitted.count(), 1);
        QCOMPARE(submitted.first().at(0).toString(), m_photo);
        QCOMPARE(submitted.first().at(1).toString(), QStringLiteral("separation"));
        const QJsonObject params = submitted.first().at(2).toJsonObject();
        // The whole object is compared, so an extra key fails too: detail fields left blank must
        // not appear among the parameters.
        QCOMPARE(params, (QJsonObject { { "mode", "auto" }, { "gpu", "auto" }, { "underbase", "auto" },
                                        { "vector", false }, { "n", 6 } }));
        QVERIFY(params.value("n").isDouble());
    }

    // A detailed value that is not a number replaces the note for good and submits nothing.
    void detailThatIsNotANumber()
    {
        Panel panel(true);
        panel.selectImage(m_photo);
        // The note is found by its text, so the label must be fetched before the first refused
        // click replaces that text. Afterwards the pointer is used.
        QList<QLabel*> note;
        for (QLabel* label : panel.findChildren<QLabel*>())
            if (label->text() == QStringLiteral("输出包含 PSD、专色 TIFF 等文件的 ZIP。"))
                note.append(label);
        QCOMPARE(note.size(), 1);
        QSignalSpy submitted(&panel, &Panel::submitted);
        for (const char* text : { "1,5", "abc", "nan", "inf" }) {
            panel.findChild<QLineEdit*>("separation_trap_mm")->setText(QString::fromLatin1(text));
            startButton(panel)->click();
            QCOMPARE(submitted.count(), 0);
            QCOMPARE(note.first()->text(), QStringLiteral("请检查详细参数数字"));
        }
        // Spaces around the number are tolerated, and the value goes out as the JSON number 0.25
        // and not as text.
        panel.findChild<QLineEdit*>("separation_trap_mm")->setText(" 0.25 ");
        startButton(panel)->click();
        QCOMPARE(submitted.count(), 1);
        QCOMPARE(submitted.first().at(2).toJsonObject().value("trap_mm"), QJsonValue(0.25));
        QCOMPARE(note.first()->text(), QStringLiteral("请检查详细参数数字"));
    }

    void detailsCheckShowsTheGroup()
    {
        Panel panel(true);
        // isVisible() is true only when the parents are shown too, so the panel has to be on
        // screen for the check below.
        panel.show();
        auto* group = panel.findChild<QGroupBox*>();
        QCOMPARE(group->title(), QStringLiteral("详细参数（不填使用服务默认值）"));
        findCheck(panel, "显示详细参数")->setChecked(true);
        QVERIFY(group->isVisible());
        findCheck(panel, "显示详细参数")->setChecked(false);
        QVERIFY(group->isHidden());
    }

    // One panel goes through four selections in turn: a batch with one unsupported file, a batch
    // with no usable file, a single image, and an empty selection. Each step starts from what the
    // one before left behind.
    void gallerySelection()
    {
        Panel panel(true);
        panel.show();
        auto* input = panel.findChild<ImageInput*>();
        auto* label = panel.findChild<QLabel*>("cloudPrintSelection");
        QSignalSpy batch(&panel, &Panel::batchSubmitted);

        // Neither file exists on disk, yet both are expected in the batch: the check before
        // sending holds back damaged images, not missing ones.
        const QStringList two { m_dir->filePath("a.tif"), m_dir->filePath("b.png") };
        // The second argument is the number of files chosen in total. With two usable paths out of
        // 3, the label reports 3 - 2 = 1 unsupported file.
        panel.setGallerySelection(two, 3);
        QVERIFY(input->isHidden());
        QVERIFY(label->isVisible());
        QCOMPARE(label->text(), QStringLiteral("已选择 2 张图片\n直接点击下方按钮批量提交\n另有 1 项格式不支持，将不提交"));
        QCOMPARE(startButton(panel)->text(), QStringLiteral("开始处理（2张）"));
        QVERIFY(startButton(panel)->isEnabled());
        startButton(panel)->click();
        // The batch signal may come after click() has returned, so the test waits for it. The
        // single submission further down is expected at once.
        QTRY_COMPARE(batch.count(), 1);
        QCOMPARE(batch.first().at(0).toStringList(), two);
        QCOMPARE(batch.first().at(1).toString(), QStringLiteral("separation"));

        panel.setGallerySelection({}, 2);
        QCOMPARE(label->text(), QStringLiteral("所选文件暂不支持处理\n请选择 TIFF、PNG 或 JPG"));
        QCOMPARE(startButton(panel)->text(), QStringLiteral("开始处理（0张）"));
        QVERIFY(!startButton(panel)->isEnabled());

        // An image accepted by the input ends batch mode.
        panel.setGallerySelection(two, 2);
        panel.selectImage(m_photo);
        QVERIFY(input->isVisible());
        QVERIFY(label->isHidden());
        QCOMPARE(startButton(panel)->text(), QStringLiteral("开始处理"));
        QSignalSpy single(&panel, &Panel::submitted);
        startButton(panel)->click();
        QCOMPARE(single.count(), 1);
        // Still 1 from the first click: after the return to a single image the button must no
        // longer send the batch.
        QCOMPARE(batch.count(), 1);

        // No paths and a count of 0 means nothing is selected in the gallery, unlike no paths out
        // of 2 above. The panel returns to the single image, which it still holds, so start stays
        // enabled.
        panel.setGallerySelection({}, 0);
        QVERIFY(input->isVisible());
        QVERIFY(startButton(panel)->isEnabled());
    }

    // The files of a batch are checked before it goes: the damaged ones stay behind, each named with its reason, and
    // a batch of damaged files only sends nothing.
    void batchRefusesDamagedFiles()
    {
        Panel panel(true);
        panel.show();
        auto* refusals = panel.findChild<QLabel*>("cloudBatchRefusals");
        QVERIFY(refusals);
        QSignalSpy batch(&panel, &Panel::batchSubmitted);
        const QStringList damaged { m_dir->filePath("jpeg-cut-end-appended.jpg"), m_dir->filePath("png-crc-failed.png"),
                                    m_dir->filePath("tiff-lzw-damaged.tif") };
        // writeDamagedImage returns an empty string on success and otherwise a text, which the
        // comparison then prints.
        for (const QString& path : damaged)
            QCOMPARE(test::writeDamagedImage(path), QString());

        // The good photo sits between damaged files, so the test also shows that the refusal lines
        // keep the order of the selection.
        panel.setGallerySelection({ damaged.at(0), m_photo, damaged.at(1), damaged.at(2) }, 4);
        startButton(panel)->click();
        // Only the label is waited for. The batch count is read right after it, so the batch must
        // be out by the time the refusals can be seen.
        QTRY_VERIFY(refusals->isVisible());
        QCOMPARE(batch.count(), 1);
        QCOMPARE(batch.first().at(0).toStringList(), QStringList { m_photo });
        const QStringList lines = refusals->text().split('\n');
        QCOMPARE(lines.size(), 3);
        for (int i = 0; i < 3; ++i) {
            const QString name = QFileInfo(damaged.at(i)).fileName();
            // The expected reason comes from the same check at its EveryBlock level, so its
            // wording may change freely. Fixed here are the sentence around it and the bare file
            // name without its folder.
            const QString reason = incompleteImageRefusal(damaged.at(i), CompletenessCheck::EveryBlock);
            QVERIFY(!reason.isEmpty());
            QCOMPARE(lines.at(i), QStringLiteral("无法读取 %1：%2").arg(name, reason));
        }
        QVERIFY(startButton(panel)->isEnabled());

        // A new selection has to hide the old refusals at once; otherwise the next wait would end
        // on the text of the previous batch.
        panel.setGallerySelection(damaged.mid(0, 2), 2);
        QVERIFY(refusals->isHidden());
        startButton(panel)->click();
        QTRY_VERIFY(refusals->isVisible());
        // Two refused files make two lines, hence one line break.
        QCOMPARE(refusals->text().count('\n'), 1);
        QCOMPARE(batch.count(), 1);
    }

    void availabilityLocks()
    {
        Panel panel(true);
        panel.selectImage(m_photo);
        auto* input = panel.findChild<ImageInput*>();
        // The input is set busy before the panel is locked, and the upload button must still be
        // enabled afterwards: the lock on starting does not stop the user from choosing an image.
        input->setBusy(true);
        panel.setAvailability(true, {}, {}, {}, false);
        QVERIFY(!startButton(panel)->isEnabled());
        QVERIFY(panel.findChild<QPushButton*>("cloudPrintUpload")->isEnabled());
        // The first and the last argument each lock the start button on their own. It opens only
        // when both are false, given that an image is selected.
        panel.setAvailability(false, {}, {}, {}, true);
        QVERIFY(!startButton(panel)->isEnabled());
        panel.setAvailability(false, {}, {}, {}, false);
        QVERIFY(startButton(panel)->isEnabled());

        QSignalSpy records(&panel, &Panel::recordsRequested);
        auto* history = panel.findChild<QPushButton*>("cloudPrintHistory");
        QCOMPARE(history->text(), QStringLiteral("任务记录"));
        history->click();
        QCOMPARE(records.count(), 1);
    }

    void autoColourNeedsATable()
    {
        // Declared before the panel, so it is destroyed after it and covers the panel's whole
        // life.
        test::ThemeSettingsScope theme;
        Panel panel(false);
        QCOMPARE(panel.objectName(), QStringLiteral("autoColorsPanel"));
        QPushButton* start = startButton(panel);
        QCOMPARE(start->text(), QStringLiteral("开始调色"));
        QSignalSpy submitted(&panel, &Panel::submitted);
        panel.selectImage(m_photo);
        QVERIFY(!start->isEnabled());
        // click() on a disabled button does nothing, so no submission may appear although an image
        // is chosen.
        start->click();
        QCOMPARE(submitted.count(), 0);

        const QString newest = QString(32, QLatin1Char('b'));
        // The first table in the list must become the choice, although its id is the greater one.
        // The second has no label and must not disturb that.
        panel.setAvailability(false, { table(newest, "春季"), table(QString(32, QLatin1Char('a')), "") }, {}, {}, false);
        QVERIFY(start->isEnabled());
        start->click();
        QCOMPARE(submitted.count(), 1);
        QCOMPARE(submitted.first().at(1).toString(), QStringLiteral("colors-apply"));
        // The profile sent is the table's id, not the label the user sees.
        QCOMPARE(submitted.first().at(2).toJsonObject(), (QJsonObject { { "profile", newest }, { "lzw", true } }));

        // A pending table change locks the start.
        panel.setAvailability(false, { table(newest, "春季") }, {}, {}, true);
        QVERIFY(!start->isEnabled());

        panel.setGallerySelection({ m_photo }, 1);
        panel.setAvailability(false, { table(newest, "春季") }, {}, {}, false);
        QCOMPARE(start->text(), QStringLiteral("开始调色（1张）"));
    }

    void dropsOnThePanel()
    {
        Panel panel(true);
        const QString other = writePhoto(m_dir->filePath("other.jpg"), 2);
        QSignalSpy changedSpy(panel.findChild<ImageInput*>(), &ImageInput::changed);
        QVERIFY(!dropOn(&panel, { QUrl::fromLocalFile(m_photo), QUrl::fromLocalFile(other) }));
        QVERIFY(!dropOn(&panel, { QUrl::fromLocalFile(m_dir->filePath("layers.psd")) }));
        // A URL that is not a local file is refused even if its name ends in a supported suffix.
        QVERIFY(!dropOn(&panel, { QUrl("http://127.0.0.1/a.png") }));
        // dropOn sent the drop in each refused case, so this shows that the drop handler left the
        // input alone.
        QCOMPARE(changedSpy.count(), 0);
        QVERIFY(dropOn(&panel, { QUrl::fromLocalFile(other) }));
        QCOMPARE(panel.imagePath(), other);
    }

private:
    // Both kinds of panel use the same object name for this button.
    static QPushButton* startButton(const Panel& panel) { return panel.findChild<QPushButton*>("cloudPrintStart"); }

    // The text is UTF-8 and must equal the caption exactly. Without a match the result is null,
    // and the callers use it directly.
    static QCheckBox* findCheck(const Panel& panel, const char* text)
    {
        for (QCheckBox* box : panel.findChildren<QCheckBox*>())
            if (box->text() == QString::fromUtf8(text))
                return box;
        return nullptr;
    }

    // Held by pointer so that init() can make a new folder for each test and cleanup() can delete
    // it with its content.
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_photo;
};

ZORAVI_TEST_MAIN(TestPanel)
#include "tst_panel.moc"
