// The paste controller in a window with text fields: Ctrl+V opens a pasted path except in text editors (the path
// field excepted), modal dialogs and other windows; paths are probed in the background; copied image files open
// or go to the comparison; image data goes to the preview or the comparison through the import worker.
#include "imaging/clipboard_paste_controller.h"
#include "imaging/clipboard_image_import.h"
#include "support/test_main.h"

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMimeData>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <QVBoxLayout>

using namespace zoravi;

namespace {

void setClipboardText(const QString& text)
{
    QGuiApplication::clipboard()->setText(text);
}

void setClipboardUrls(const QList<QUrl>& urls)
{
    auto* data = new QMimeData;
    data->setUrls(urls);
    QGuiApplication::clipboard()->setMimeData(data);
}

void setClipboardImage(const QSize& size)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::cyan);
    QGuiApplication::clipboard()->setImage(image);
}

// Ctrl+V as the keyboard gives it: the shortcut override goes to the focus widget of the active window first.
void pressPaste(QWidget* target)
{
    target->activateWindow();
    target->setFocus();
    QTest::keyClick(target, Qt::Key_V, Qt::ControlModifier);
}

QList<QVariant> status(const QString& text, int timeout)
{
    return { text, timeout };
}

// A main window with a plain field, the path field and a focusable panel.
struct PasteWindow {
    QWidget window;
    QLineEdit* field = new QLineEdit;
    QLineEdit* pathField = new QLineEdit;
    QWidget* panel = new QWidget;
    ClipboardPasteController controller { &window };

    PasteWindow()
    {
        pathField->setObjectName(QStringLiteral("previewPathEdit"));
        panel->setFocusPolicy(Qt::StrongFocus);
        auto* layout = new QVBoxLayout(&window);
        layout->addWidget(field);
        layout->addWidget(pathField);
        layout->addWidget(panel);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window, zoravi::test::HangGuardMs));
    }
};

}  // namespace

class ClipboardPasteControllerTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;

private slots:

    void initTestCase() { QVERIFY(m_dir.isValid()); }

    void ctrlVWhereItBelongs()
    {
        PasteWindow w;
        QSignalSpy opened(&w.controller, &ClipboardPasteController::openLocationRequested);
        setClipboardText(m_dir.path());

        // A text field pastes the text itself.
        pressPaste(w.field);
        QCOMPARE(w.field->text(), m_dir.path());
        QTest::qWait(50);
        QCOMPARE(opened.size(), 0);

        // The path field opens a pasted path instead, and so does any other widget of the window.
        pressPaste(w.pathField);
        QTRY_COMPARE(opened.size(), 1);
        QCOMPARE(opened.first(), (QList<QVariant> { QDir::toNativeSeparators(m_dir.path()), true }));
        QCOMPARE(w.pathField->text(), QString());
        pressPaste(w.panel);
        QTRY_COMPARE(opened.size(), 2);

        // Plain text in the path field is pasted as text.
        setClipboardText(QStringLiteral("not a path"));
        pressPaste(w.pathField);
        QCOMPARE(w.pathField->text(), QStringLiteral("not a path"));

        // Another window and a modal dialog are left alone.
        setClipboardText(m_dir.path());
        QWidget other;
        auto* otherPanel = new QWidget(&other);
        otherPanel->setFocusPolicy(Qt::StrongFocus);
        other.show();
        pressPaste(otherPanel);
        QDialog modal(&w.window);
        modal.setModal(true);
        modal.show();
        QTRY_VERIFY(QApplication::activeModalWidget() == &modal);
        pressPaste(w.panel);
        QTest::qWait(50);
        QCOMPARE(opened.size(), 2);
    }

    void pastedPathsAreProbed()
    {
        PasteWindow w;
        QSignalSpy opened(&w.controller, &ClipboardPasteController::openLocationRequested);
        QSignalSpy messages(&w.controller, &ClipboardPasteController::statusMessage);
        QGuiApplication::clipboard()->clear();
        QCOMPARE(w.controller.pastePath(), false);  // nothing on the clipboard names a path
        setClipboardText(QStringLiteral(""));
        QCOMPARE(w.controller.pastePath(), false);

        const QString file = m_dir.filePath(QStringLiteral("notes.txt"));
        QFile(file).open(QIODevice::WriteOnly);
        setClipboardText(QStringLiteral("\"") + file + QStringLiteral("\""));
        QVERIFY(w.controller.pastePath());
        QTRY_COMPARE(opened.size(), 1);
        QCOMPARE(opened.first(), (QList<QVariant> { file, false }));

        setClipboardText(m_dir.filePath(QStringLiteral("missing/folder")));
        QVERIFY(w.controller.pastePath());
        QCOMPARE(messages.last(), status(QStringLiteral("正在打开粘贴的路径..."), 0));
        QVERIFY(w.controller.pastePath());  // still probing: busy
        QCOMPARE(messages.last(), status(QStringLiteral("正在处理剪贴板内容，请稍候"), 3000));
        QTRY_COMPARE(messages.last(), status(QStringLiteral("路径不存在或无法访问，请检查后重试"), 5000));
        QCOMPARE(opened.size(), 1);
    }

    void copiedImageFiles()
    {
        PasteWindow w;
        QSignalSpy opened(&w.controller, &ClipboardPasteController::openLocationRequested);
        QSignalSpy files(&w.controller, &ClipboardPasteController::comparisonFilesReady);
        QSignalSpy messages(&w.controller, &ClipboardPasteController::statusMessage);
        const QString first = m_dir.filePath(QStringLiteral("first.PNG"));
        const QString second = m_dir.filePath(QStringLiteral("second.tif"));
        const QString text = m_dir.filePath(QStringLiteral("readme.txt"));
        for (const QString& path : { first, second, text })
            QFile(path).open(QIODevice::WriteOnly);
        setClipboardUrls({ QUrl::fromLocalFile(text), QUrl::fromLocalFile(first), QUrl::fromLocalFile(second),
                           QUrl::fromLocalFile(first) });
        w.controller.paste(1);
        QCOMPARE(opened.size(), 1);
        QCOMPARE(opened.first(), (QList<QVariant> { first, false }));

        // The comparison takes every one of them, and refuses only when it is full (whatever the clipboard holds).
        w.controller.pasteForComparison(1);
        QCOMPARE(files.size(), 1);
        QCOMPARE(files.first().first().toStringList(), (QStringList { first, second }));
        QGuiApplication::clipboard()->clear();
        w.controller.pasteForComparison(0);
        QCOMPARE(messages.last(), status(QStringLiteral("多图对比最多添加 8 张图片，请先移除图片再粘贴"), 5000));
        w.controller.paste(2);
        QCOMPARE(messages.last(), status(QStringLiteral("未能读取剪贴板图片，请重新复制后再试"), 5000));
    }

    void imageDataForThePreviewAndTheComparison()
    {
        QString comparisonFile;
        {
            PasteWindow w;
            QSignalSpy preparing(&w.controller, &ClipboardPasteController::previewPreparing);
            QSignalSpy messages(&w.controller, &ClipboardPasteController::statusMessage);
            QSize preparedSize;
            QString preparedPath;
            qulonglong preparedVersion = 0;
            QObject::connect(&w.controller, &ClipboardPasteController::previewPrepared, &w.window,
                             [&](ClipboardImportWorker* worker, qulonglong version) {
                                 preparedSize = worker->image().size();
                                 preparedPath = worker->filePath();
                                 preparedVersion = version;
                             });
            setClipboardImage(QSize(120, 80));
            w.controller.paste(41);
            QCOMPARE(preparing.size(), 1);
            QCOMPARE(messages.last(), status(QStringLiteral("正在准备粘贴图片，界面仍可操作..."), 0));
            // Pasting twice quickly: the second one waits for nothing and starts nothing.
            w.controller.paste(42);
            QCOMPARE(messages.last(), status(QStringLiteral("正在处理剪贴板内容，请稍候"), 3000));
            QCOMPARE(preparing.size(), 1);
            QTRY_COMPARE(preparedVersion, qulonglong(41));
            QCOMPARE(preparedSize, QSize(120, 80));
            // Nobody kept the worker's folder: it goes with the worker.
            QTRY_VERIFY(!QFileInfo::exists(preparedPath));

            QSignalSpy files(&w.controller, &ClipboardPasteController::comparisonFilesReady);
            QTRY_VERIFY(!w.controller.isBusy());
            w.controller.pasteForComparison(3);
            QCOMPARE(preparing.size(), 1);
            QTRY_COMPARE(files.size(), 1);
            comparisonFile = files.first().first().toStringList().value(0);
            QVERIFY(comparisonFile.endsWith(QLatin1String("/clipboard.png")));
            QCOMPARE(messages.last(), status(QStringLiteral("已粘贴图片到多图对比"), 3000));
            QTest::qWait(50);
            QVERIFY(QFileInfo::exists(comparisonFile));  // kept for the comparison
        }
        QVERIFY(!QFileInfo::exists(comparisonFile));  // until the controller goes
    }
};

ZORAVI_TEST_MAIN(ClipboardPasteControllerTest)
#include "tst_clipboard_paste_controller.moc"
