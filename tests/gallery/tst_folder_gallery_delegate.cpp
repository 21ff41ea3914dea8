/*
 * Checks how gallery entries are renamed, drawn and labelled by the delegate. The renaming cases
 * go through the calls a view makes: create the editor, fill it, then hand its text back with
 * setModelData(), which renames the file and signals it or shows a message box. The drawing cases
 * paint tiles into an image and probe single pixels, or compare whole tiles grabbed from a shown
 * view. The positions probed depend on the tile sizes given here, so the two have to be changed
 * together.
 */
#include "folders/file_items.h"
#include "gallery/folder_gallery_delegate.h"
#include "gallery/folder_gallery_view.h"
#include "ui_theme/theme.h"

#include "support/temp_tree.h"
#include "support/test_main.h"

#include <QApplication>
#include <QFontDatabase>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QPainter>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace zoravi;

namespace {

// One entry with its editor open, without a view. Members are destroyed in reverse order, so the
// parent widget goes before the delegate and the model that the editor works with.
struct Editing {
    QStandardItemModel model;
    FolderGalleryDelegate delegate;
    QWidget parent;
    QLineEdit* editor = nullptr;
    QModelIndex index;

    explicit Editing(const QString& path)
    {
        auto* item = new QStandardItem(QFileInfo(path).fileName());
        item->setData(path, FilePathRole);
        // The model owns the item from here on.
        model.appendRow(item);
        index = model.index(0, 0);
        parent.resize(300, 300);
        // The same two steps a view takes when editing starts: create the editor, then load the
        // entry into it.
        editor = qobject_cast<QLineEdit*>(delegate.createEditor(&parent, QStyleOptionViewItem(), index));
        delegate.setEditorData(editor, index);
    }
};

// The badge's outline is antialiased: half-covered edge pixels are still clearly red.
bool reddish(const QColor& c)
{
    // A half-covered pixel of pure red reads as alpha of about 128 with red still near 255 and
    // green and blue near 0, so it passes. An untouched pixel has alpha 0 and fails.
    return c.alpha() > 60 && c.red() > c.green() + 100 && c.red() > c.blue() + 100;
}

// Paints one tile on a transparent ground, so alpha 0 at a pixel means that the delegate drew
// nothing there.
QImage paintTile(const QModelIndex& index, const QRect& rect, const QWidget* widget)
{
    // right() is the last column inside the rectangle, so a tile 120 wide at 0 gives 119 + 2 = 121
    // columns: the tile and one spare. The height works the same way.
    QImage image(rect.right() + 2, rect.bottom() + 2, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    QStyleOptionViewItem option;
    option.rect = rect;
    option.state = QStyle::State_Enabled;
    option.font = QApplication::font();
    // The delegate can reach the file marks through this widget; a null pointer paints a tile
    // without a view.
    option.widget = widget;
    FolderGalleryDelegate delegate;
    delegate.paint(&painter, option, index);
    return image;
}

}  // namespace

class TestFolderGalleryDelegate : public QObject {
    Q_OBJECT

private slots:
    void editorSelectsTheBaseName_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("selected");
        // The cut is at the last dot: of "photo.final.tif" the part "photo.final" is selected, so
        // typing keeps the suffix. A leading dot starts no suffix, as the next row shows.
        QTest::newRow("two dots") << "photo.final.tif" << "photo.final";
        QTest::newRow("hidden") << ".hidden" << ".hidden";
        QTest::newRow("no suffix") << "README" << "README";
    }
    void editorSelectsTheBaseName()
    {
        QFETCH(QString, name);
        QFETCH(QString, selected);
        Editing editing("/zoravi/" + name);
        QCOMPARE(editing.editor->objectName(), QStringLiteral("galleryFilenameEditor"));
        QCOMPARE(editing.editor->text(), name);
        QCOMPARE(editing.editor->selectedText(), selected);
        editing.editor->selectAll();  // the view does this when it shows the editor
        // The delegate has to narrow the selection again after selectAll(). That may need a turn
        // of the event loop, so the check polls.
        QTRY_COMPARE(editing.editor->selectedText(), selected);
        QVERIFY(editing.editor->styleSheet().contains("border-radius:3px"));
    }

    void namesThatAreRefused_data()
    {
        QTest::addColumn<QString>("name");
        // Some of these, such as "a?b" and "c:d", are legal on Linux file systems and are refused
        // all the same.
        for (const char* name : { "a.", "a?b", ".", "..", "", "a/b", "x\"y", "tab\tname", "c:d" })
            QTest::newRow(name) << QString::fromUtf8(name);
    }
    void namesThatAreRefused()
    {
        QFETCH(QString, name);
        QTemporaryDir dir;
        QVERIFY(test::writeFile(dir.path() + "/a.png"));
        Editing editing(dir.path() + "/a.png");
        QSignalSpy renamed(&editing.delegate, &FolderFilenameDelegate::fileRenamed);
        editing.editor->setText(name);
        QString shown;
        // Queued before setModelData(), because that call blocks in the message box. The lambda
        // then runs in the box's own event loop, and accept() lets the call return.
        QTimer::singleShot(0, this, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            QVERIFY(box);
            QCOMPARE(box->windowTitle(), QStringLiteral("重命名失败"));
            shown = box->text();
            box->accept();
        });
        editing.delegate.setModelData(editing.editor, &editing.model, editing.index);
        // The wording is the same for each refused name. If no box had appeared, the string would
        // still be empty.
        QCOMPARE(shown, QStringLiteral("请输入有效的文件名。"));
        // A refusal must neither signal a rename nor touch the file.
        QCOMPARE(renamed.size(), 0);
        QVERIFY(QFile::exists(dir.path() + "/a.png"));
    }

    void renameOnDisk()
    {
        QTemporaryDir dir;
        QVERIFY(test::makeTree(dir.path(), { "a.png", "taken.png" }));
        Editing editing(dir.path() + "/a.png");
        QSignalSpy renamed(&editing.delegate, &FolderFilenameDelegate::fileRenamed);
        // The blanks around the text are trimmed before it is compared with the present name. No
        // handler for a box is waiting yet, so none may open here.
        editing.editor->setText("  a.png ");  // the same name: nothing
        editing.delegate.setModelData(editing.editor, &editing.model, editing.index);
        QCOMPARE(renamed.size(), 0);

        QString shown;
        QTimer::singleShot(0, this, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            QVERIFY(box);
            shown = box->text();
            box->accept();
        });
        // A valid name that another file holds: this gets a message of its own, and taken.png is
        // not replaced.
        editing.editor->setText("taken.png");
        editing.delegate.setModelData(editing.editor, &editing.model, editing.index);
        QCOMPARE(shown, QStringLiteral("同名文件已经存在"));

        // Trimmed to "b.png". The two attempts before left the model and the file alone, so the
        // source is still a.png.
        editing.editor->setText(" b.png ");
        editing.delegate.setModelData(editing.editor, &editing.model, editing.index);
        QCOMPARE(renamed.size(), 1);
        // The signal carries the old path first, then the new one.
        QCOMPARE(renamed.at(0).at(0).toString(), dir.path() + "/a.png");
        QCOMPARE(renamed.at(0).at(1).toString(), dir.path() + "/b.png");
        QVERIFY(QFile::exists(dir.path() + "/b.png"));
        // The delegate never writes the model: the owner follows the signal.
        QCOMPARE(editing.model.item(0)->data(FilePathRole).toString(), dir.path() + "/a.png");
    }

    void repeatFrames_data()
    {
        QTest::addColumn<QVariant>("verdict");
        QTest::addColumn<QString>("colour");
        QTest::newRow("normal") << QVariant(0) << ui_theme::colors().statusSuccess;
        QTest::newRow("one direction") << QVariant(1) << ui_theme::colors().statusWarning;
        QTest::newRow("both directions") << QVariant(2) << ui_theme::colors().statusError;
        // An empty colour stands for no frame: an entry that could not be judged looks like one
        // without a verdict.
        QTest::newRow("cannot judge") << QVariant(3) << QString();
        QTest::newRow("none") << QVariant() << QString();
    }
    void repeatFrames()
    {
        QFETCH(QVariant, verdict);
        QFETCH(QString, colour);
        QStandardItemModel model;
        auto* item = new QStandardItem;
        item->setData(verdict, RepeatStateRole);
        model.appendRow(item);
        const QImage tile = paintTile(model.index(0, 0), QRect(0, 0, 120, 144), nullptr);
        // The second column at about half the tile's height (row 70 of 144). The entry has neither
        // picture nor text, so paint at this spot comes from the frame.
        const QColor edge = tile.pixelColor(1, 70);
        // name() leaves out the alpha, so the other branch compares just red, green and blue.
        if (colour.isEmpty())
            QCOMPARE(edge.alpha(), 0);
        else
            QCOMPARE(edge.name(), QColor::fromString(colour).name());
    }

    void badgeInTheTopRightCorner()
    {
        // The view is not shown. It holds the marks, which the delegate looks up by the entry's
        // path.
        FolderGalleryView view;
        FolderGalleryView::FileMark mark { QStringLiteral("处理中"), QColor(Qt::red) };
        view.setFileMarks({ { FolderGalleryView::markKey("/zoravi/a.png"), mark } });
        // A doubled slash leads to the same mark, whereas a different letter case in the next
        // check does not.
        QCOMPARE(view.fileMark("/zoravi//a.png").text, QStringLiteral("处理中"));
        QVERIFY(view.fileMark("/zoravi/A.png").text.isEmpty());

        QStandardItemModel model;
        auto* item = new QStandardItem;
        item->setData(QStringLiteral("/zoravi/a.png"), FilePathRole);
        model.appendRow(item);
        const QImage tile = paintTile(model.index(0, 0), QRect(0, 0, 200, 144), &view);
        // The badge ends 4 columns before the right edge and starts 3 rows below the top.
        QVERIFY(reddish(tile.pixelColor(195, 13)));
        // On a tile 200 wide the badge's last column is 195, so columns 196 to 199 stay clear.
        // Above it, rows 0 to 2 stay clear and row 3 is the first one painted.
        QCOMPARE(tile.pixelColor(197, 13).alpha(), 0);
        QCOMPARE(tile.pixelColor(180, 1).alpha(), 0);
        QVERIFY(reddish(tile.pixelColor(180, 3)));

        mark.text = QString(60, QChar('W'));  // wider than the tile: 194 wide, starting at column 2
        view.setFileMarks({ { FolderGalleryView::markKey("/zoravi/a.png"), mark } });
        const QImage wide = paintTile(model.index(0, 0), QRect(0, 0, 200, 144), &view);
        // Starting at column 2 with a width of 194, the badge still ends at 2 + 194 - 1 = 195.
        // Text that is too long therefore makes it grow to the left and stop short of the edge.
        QVERIFY(reddish(wide.pixelColor(2, 13)));
        QCOMPARE(wide.pixelColor(0, 13).alpha(), 0);
    }

    // Four prints whose names differ only near their end: the labels the gallery draws must differ too, and the
    // image tiles have room for the second line.
    void similarNamesStayApart()
    {
        const QStringList names { QStringLiteral("印花 CMYK 8位 带配置文件 样稿.tif"),
                                  QStringLiteral("印花 CMYK 8位 无配置文件 样稿.tif"),
                                  QStringLiteral("印花 CMYK 16位 带配置文件 样稿.tif"),
                                  QStringLiteral("印花 CMYK 16位 无配置文件 样稿.tif") };
        QPixmap thumbnail(112, 110);
        // The same plain picture for each entry, so that tiles can differ in nothing but their
        // labels.
        thumbnail.fill(Qt::darkGray);
        QStandardItemModel model;
        for (const QString& name : names) {
            auto* item = new QStandardItem(name);
            item->setData(QStringLiteral("/zoravi/") + name, FilePathRole);
            item->setData(false, IsDirectoryRole);
            item->setData(false, NonImageRole);
            // The height without a second text line; the delegate is expected to add the room for
            // that line itself.
            item->setData(QSize(120, 144), Qt::SizeHintRole);
            item->setData(int(Qt::AlignHCenter), Qt::TextAlignmentRole);
            item->setData(thumbnail, Qt::DecorationRole);
            model.appendRow(item);
        }
        // Set up as the file list's owner sets up its gallery.
        QListView view;
        // The program's Chinese font (Debian's CJK font stands for it): without one every character is the same box.
        QVERIFY(QFontDatabase::families().contains(QStringLiteral("Noto Sans CJK SC")));
        view.setFont(QFont(QStringLiteral("Noto Sans CJK SC"), 9));
        view.setViewMode(QListView::IconMode);
        view.setFlow(QListView::LeftToRight);
        view.setMovement(QListView::Static);
        view.setIconSize(QSize(112, 110));
        view.setTextElideMode(Qt::ElideMiddle);
        view.setSpacing(16);
        view.setUniformItemSizes(false);
        view.setModel(&model);
        auto* delegate = new FolderGalleryDelegate(&view);
        view.setItemDelegate(delegate);
        view.setFocusPolicy(Qt::NoFocus);
        view.resize(800, 400);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view, zoravi::test::HangGuardMs));
        // clear() also drops the current index, which would otherwise make one tile differ from
        // the rest for a reason other than its name.
        view.selectionModel()->clear();  // no tile drawn as the current one

        // visualRect() gives viewport coordinates, so the viewport is grabbed, not the whole view
        // with its frame.
        const QImage shown = view.viewport()->grab().toImage();
        QList<QImage> labels;
        for (int row = 0; row < names.size(); ++row) {
            const QRect tile = view.visualRect(model.index(row, 0));
            const int lines = QFontMetrics(view.font()).lineSpacing();
            // 144 from the size hint plus one line spacing of the view's font.
            QCOMPARE(tile.size(), QSize(120, 144 + lines));
            labels.append(shown.copy(tile));
        }
        for (int a = 0; a < labels.size(); ++a) {
            // Starting at a + 1 compares each pair once, which makes 6 comparisons for 4 names.
            for (int b = a + 1; b < labels.size(); ++b)
                QVERIFY2(labels.at(a) != labels.at(b), qPrintable(names.at(a) + " / " + names.at(b)));
        }

        // What is cut, when a name cannot fit two lines, is in its middle: the start and the suffix stay.
        const QString label = FolderGalleryDelegate::imageLabel(
            QStringLiteral("印花 CMYK 16位 %1 样稿.tif").arg(QString(30, QChar(u'长'))), view.font(), 110);
        // U+2028 is the line separator, so one of them means exactly two lines. U+2026, checked
        // below, is the ellipsis that replaces the part cut out.
        QCOMPARE(label.count(QChar(0x2028)), 1);
        QVERIFY(label.startsWith(QStringLiteral("印花")));
        QVERIFY(label.endsWith(QStringLiteral(".tif")));
        QVERIFY(label.contains(QChar(0x2026)));
        // A name that fits comes back unchanged, with neither a break nor an ellipsis.
        QCOMPARE(FolderGalleryDelegate::imageLabel(QStringLiteral("a.png"), view.font(), 110), QStringLiteral("a.png"));
    }

    void compactTilesWrapTheirNames()
    {
        QTemporaryDir dir;
        const QString longName = QString(40, QChar('n'));
        QVERIFY(test::makeTree(dir.path(), { longName + "/", "notes.txt", "photo.png" }));
        QStandardItemModel model;
        for (const QString& name : { longName, QStringLiteral("notes.txt"), QStringLiteral("photo.png") }) {
            auto* item = new QStandardItem(name);
            const QString path = dir.path() + "/" + name;
            item->setData(path, FilePathRole);
            item->setData(QFileInfo(path).isDir(), IsDirectoryRole);
            // The text file is the one marked as a non-image. The folder is known by its directory
            // role, which is read from the disk.
            item->setData(name == "notes.txt", NonImageRole);
            model.appendRow(item);
        }
        FolderGalleryDelegate delegate;
        QStyleOptionViewItem option;
        option.font = QApplication::font();
        QVERIFY(FolderGalleryDelegate::isCompactItem(model.index(0, 0)));
        QVERIFY(!FolderGalleryDelegate::isCompactItem(model.index(2, 0)));
        const auto wrapped = delegate.wrappedName(option, model.index(0, 0));
        QVERIFY(wrapped.text.contains(QChar(0x2028)));  // one word without blanks still wraps, anywhere
        // Without the separators the full name is back, so wrapping has dropped nothing.
        QCOMPARE(QString(wrapped.text).remove(QChar(0x2028)), longName);
        const QSize folder = delegate.sizeHint(option, model.index(0, 0));
        QCOMPARE(folder.width(), 84);
        QVERIFY(folder.height() >= 100);
        // The name's height plus 84, but at least 100: a name 12 high would give 96 and be raised
        // to 100, one 40 high gives 124.
        QCOMPARE(folder.height(), std::max(wrapped.height + 84, 100));
        const QSize other = delegate.sizeHint(option, model.index(1, 0));
        // Non-image files get a narrower tile than folders, 60 against 84, and a smaller least
        // height.
        QCOMPARE(other.width(), 60);
        QVERIFY(other.height() >= 76);
    }
};

ZORAVI_TEST_MAIN(TestFolderGalleryDelegate)
#include "tst_folder_gallery_delegate.moc"
