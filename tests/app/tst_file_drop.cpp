// The file drop of the main window: which drags it takes, how a drop on the canvas differs from one elsewhere,
// the widgets that keep their own drops, other windows, and the supported files a drag carries.
#include "app/file_drop.h"
#include "support/temp_tree.h"
#include "support/test_main.h"

#include <QApplication>
#include <QDropEvent>
#include <QMainWindow>
#include <QMimeData>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <QVBoxLayout>

using namespace zoravi;

namespace {

// A widget that takes drops itself and records the drag events that reach it.
class DropRecorder : public QWidget {
public:
    explicit DropRecorder(QWidget* parent = nullptr) : QWidget(parent) { setAcceptDrops(true); }
    QList<QEvent::Type> reached;

protected:
    void dragEnterEvent(QDragEnterEvent* event) override
    {
        reached.append(event->type());
        event->acceptProposedAction();
    }
    void dropEvent(QDropEvent* event) override
    {
        reached.append(event->type());
        event->acceptProposedAction();
    }
};

QMimeData* filesData(const QStringList& paths)
{
    auto* data = new QMimeData;
    QList<QUrl> urls;
    for (const QString& path : paths)
        urls.append(path.startsWith(QLatin1String("http")) ? QUrl(path) : QUrl::fromLocalFile(path));
    data->setUrls(urls);
    return data;
}

struct Sent {
    bool accepted = false;
    Qt::DropAction action = Qt::IgnoreAction;
};

// Enters the widget with the drag as the window system would; Qt then sends the drop where the enter was taken.
Sent enter(QWidget* target, const QMimeData* data)
{
    QDragEnterEvent event(target->rect().center(), Qt::CopyAction | Qt::MoveAction, data, Qt::LeftButton,
                          Qt::NoModifier);
    QApplication::sendEvent(target, &event);
    return { event.isAccepted(), event.dropAction() };
}

Sent enter(QWidget* target, const QStringList& paths)
{
    const std::unique_ptr<QMimeData> data(filesData(paths));
    return enter(target, data.get());
}

// A whole drag ending on the widget; false when the drag was refused before the drop.
bool dragAndDrop(QWidget* target, const QStringList& paths)
{
    const std::unique_ptr<QMimeData> data(filesData(paths));
    if (!enter(target, data.get()).accepted)
        return false;
    QDropEvent drop(QPointF(target->rect().center()), Qt::CopyAction | Qt::MoveAction, data.get(), Qt::LeftButton,
                    Qt::NoModifier);
    QApplication::sendEvent(target, &drop);
    return drop.isAccepted();
}

}  // namespace

class FileDropTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir root;
    QString path(const char* name) const { return root.filePath(QString::fromLatin1(name)); }

private slots:
    void initTestCase()
    {
        QVERIFY(test::makeTree(root.path(), { "a.png", "A.png", "big.TIF", "notes.txt", "folder.png/", "d.jch" }));
    }

    void supportedFiles_data()
    {
        QTest::addColumn<QStringList>("dragged");
        QTest::addColumn<QStringList>("files");
        QTest::newRow("upper-case suffix") << QStringList { path("big.TIF") } << QStringList { path("big.TIF") };
        QTest::newRow("unsupported and folders left out")
            << QStringList { path("notes.txt"), path("folder.png"), path("d.jch"), path("missing.png") }
            << QStringList { path("d.jch") };
        // One path dragged twice comes once; names differing in letter case are two files here.
        QTest::newRow("each path once")
            << QStringList { path("a.png"), root.path() + "/./a.png", path("A.png"), path("a.png") }
            << QStringList { path("a.png"), path("A.png") };
        QTest::newRow("remote address") << QStringList { "https://example.invalid/a.png", path("big.TIF") }
                                        << QStringList { path("big.TIF") };
        QTest::newRow("nothing") << QStringList() << QStringList();
    }

    void supportedFiles()
    {
        QFETCH(QStringList, dragged);
        const std::unique_ptr<QMimeData> data(filesData(dragged));
        QTEST(FileDrop::supportedFiles(data.get()), "files");
        QFETCH(QStringList, files);
        QCOMPARE(FileDrop::firstSupportedFile(data.get()), files.value(0));
        QVERIFY(FileDrop::supportedFiles(nullptr).isEmpty());
    }

    void dropsOnTheCanvasAndElsewhere()
    {
        QMainWindow window;
        auto* central = new QWidget(&window);
        auto* layout = new QVBoxLayout(central);
        auto* canvas = new QWidget(central);
        auto* canvasChild = new QWidget(canvas);
        canvasChild->setAcceptDrops(true);  // as the canvas's viewport does: drags over it go to it
        auto* dock = new QWidget(central);
        layout->addWidget(canvas);
        layout->addWidget(dock);
        window.setCentralWidget(central);
        FileDrop drop(&window, canvas);
        QVERIFY(window.acceptDrops());

        QStringList fired;
        connect(&drop, &FileDrop::fileDropped, this, [&](const QString& file, bool onCanvas) {
            fired.append(QStringLiteral("file %1 %2").arg(QFileInfo(file).fileName()).arg(onCanvas));
        });
        connect(&drop, &FileDrop::filesDropped, this, [&](const QStringList& files) {
            fired.append(QStringLiteral("files %1").arg(files.size()));
        });

        // A folder or an unsupported file is refused while it is dragged.
        QVERIFY(!enter(dock, { path("folder.png") }).accepted);
        QVERIFY(!enter(canvasChild, { path("notes.txt"), path("folder.png") }).accepted);
        const Sent entered = enter(dock, { path("notes.txt"), path("big.TIF") });
        QVERIFY(entered.accepted);
        QCOMPARE(entered.action, Qt::CopyAction);
        QVERIFY(fired.isEmpty());

        QVERIFY(dragAndDrop(canvasChild, { path("notes.txt"), path("big.TIF"), path("a.png") }));
        QCOMPARE(fired, QStringList { "file big.TIF 1" });

        fired.clear();
        QVERIFY(dragAndDrop(dock, { path("notes.txt"), path("big.TIF"), path("a.png") }));
        QCOMPARE(fired, (QStringList { "files 2", "file big.TIF 0" }));
    }

    // The enter and move events of one drag are answered once, also across widgets: a file that goes away during
    // the drag does not change the answer. The drop looks at every file again, and the next drag is examined afresh
    // even when the window system hands it the same data object.
    void oneAnswerPerDrag()
    {
        QMainWindow window;
        auto* central = new QWidget(&window);
        auto* layout = new QVBoxLayout(central);
        auto* first = new QWidget(central);
        auto* second = new QWidget(central);
        layout->addWidget(first);
        layout->addWidget(second);
        window.setCentralWidget(central);
        FileDrop drop(&window, nullptr);
        QSignalSpy dropped(&drop, &FileDrop::fileDropped);

        const QString moving = path("moving.png");
        QVERIFY(test::writeFile(moving));
        const std::unique_ptr<QMimeData> data(filesData({ path("notes.txt"), moving }));
        const auto move = [&](QWidget* target) {
            QDragMoveEvent event(target->rect().center(), Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(target, &event);
            return event.isAccepted();
        };
        const auto leave = [](QWidget* target) {
            QDragLeaveEvent event;
            QApplication::sendEvent(target, &event);
        };

        QVERIFY(enter(first, data.get()).accepted);
        QVERIFY(QFile::remove(moving));
        QVERIFY(move(first));
        // Onto the next widget: a leave and an enter in the same turn belong to the same drag.
        leave(first);
        QVERIFY(enter(second, data.get()).accepted);
        QVERIFY(move(second));

        QDropEvent event(QPointF(second->rect().center()), Qt::CopyAction, data.get(), Qt::LeftButton,
                         Qt::NoModifier);
        QApplication::sendEvent(second, &event);
        QVERIFY(!event.isAccepted());
        QCOMPARE(dropped.count(), 0);
        QVERIFY(!enter(first, data.get()).accepted);

        // A drag that left the window is over once the event loop has turned.
        QVERIFY(test::writeFile(moving));
        QVERIFY(enter(first, data.get()).accepted);
        leave(first);
        QVERIFY(QFile::remove(moving));
        QCoreApplication::processEvents();
        QVERIFY(!move(first));
    }

    // The rail's buttons and other windows handle their drags themselves.
    void widgetsThatKeepTheirDrops()
    {
        QMainWindow window;
        auto* central = new QWidget(&window);
        auto* layout = new QVBoxLayout(central);
        auto* railButton = new DropRecorder(central);
        railButton->setProperty("workflowCategoryDrop", true);
        auto* plain = new DropRecorder(central);
        plain->setAcceptDrops(false);
        layout->addWidget(railButton);
        layout->addWidget(plain);
        window.setCentralWidget(central);
        DropRecorder otherWindow;
        FileDrop drop(&window, nullptr);
        QSignalSpy dropped(&drop, &FileDrop::fileDropped);

        QVERIFY(dragAndDrop(railButton, { path("a.png") }));
        QCOMPARE(railButton->reached, (QList<QEvent::Type> { QEvent::DragEnter, QEvent::Drop }));
        QVERIFY(dragAndDrop(&otherWindow, { path("a.png") }));
        QCOMPARE(otherWindow.reached, (QList<QEvent::Type> { QEvent::DragEnter, QEvent::Drop }));
        QCOMPARE(dropped.count(), 0);

        // An ordinary widget of the window never sees the drag; a drop without a canvas counts as elsewhere.
        QVERIFY(dragAndDrop(plain, { path("a.png") }));
        QVERIFY(plain->reached.isEmpty());
        QCOMPARE(dropped.count(), 1);
        QCOMPARE(dropped.first().at(1).toBool(), false);
    }
};

ZORAVI_TEST_MAIN(FileDropTest)
#include "tst_file_drop.moc"
