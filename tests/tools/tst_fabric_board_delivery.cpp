/*
 * Checks the last step of a board run, which moves finished pages from a work folder to their
 * names in the output folder. The names are chosen beforehand, so delivery has to cope with files
 * that turned up since. It goes page by page: a cancel or a failure stops it, leaves the delivered
 * files in place and reports their number. The tests compare folder listings and file contents,
 * with page n holding the text "page n".
 */
#include "case_folders.h"
#include "support/test_main.h"
#include "tools/fabric_board_delivery.h"

#include <QDir>
#include <QFile>
#include <QTest>

using namespace zoravi;
using test::entriesOf;

namespace {

bool writeFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// A file that cannot be opened reads as empty, so a match with non-empty content also proves that
// the file exists.
QByteArray contentOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace

class TestFabricBoardDelivery : public QObject {
    Q_OBJECT

private:
    test::CaseFolders m_dir;

    // Three written pages in a work folder, each named for "米样打板-00n" in the output folder.
    std::vector<FabricBoardPage> threePages(const QString& work, const QDir& output)
    {
        std::vector<FabricBoardPage> pages;
        for (int b = 1; b <= 3; ++b) {
            const QString page = QDir(work).filePath(QStringLiteral("board-%1.tif").arg(b, 4, 10, QLatin1Char('0')));
            // The empty list tells the caller that a page could not be written.
            if (!writeFile(page, QByteArray("page ") + QByteArray::number(b)))
                return {};
            const QString base = QStringLiteral("米样打板-%1").arg(b, 3, 10, QLatin1Char('0'));
            pages.push_back({ page, base, output.filePath(base + ".tif") });
        }
        return pages;
    }

private slots:
    void choosesTheFirstFreeName()
    {
        const QDir folder(m_dir.next());
        QVERIFY(writeFile(folder.filePath("花样.tif"), "old"));
        // A folder occupies a name just as a file does, so -2 is passed over. The third argument
        // holds names already given out but not yet on disk, which moves the choice from -3 to -4.
        QVERIFY(folder.mkpath("花样-2.tif"));
        QCOMPARE(freeFabricBoardName(folder, "花样", {}), folder.filePath("花样-3.tif"));
        QCOMPARE(freeFabricBoardName(folder, "花样", { folder.filePath("花样-3.tif") }), folder.filePath("花样-4.tif"));
        QCOMPARE(freeFabricBoardName(folder, "other", {}), folder.filePath("other.tif"));
    }

    // A file that appears under a chosen name before delivery stays as it is; the page takes the next free name.
    void neverReplacesAFileThatAppearedMeanwhile()
    {
        const QString work = m_dir.next();
        const QDir output(m_dir.next());
        const std::vector<FabricBoardPage> pages = threePages(work, output);
        QCOMPARE(pages.size(), size_t(3));
        // Both the chosen name and its first alternative are taken after the targets were fixed,
        // so page 1 ends at -001-3 while page 3 keeps its own name.
        QVERIFY(writeFile(pages[0].target, "someone else's"));
        QVERIFY(writeFile(output.filePath("米样打板-001-2.tif"), "another"));

        std::atomic<bool> cancel{ false };
        const FabricBoardResult result = deliverFabricBoardPages(pages, output, cancel);
        QVERIFY(result.success);
        QCOMPARE(result.boardCount, 3);
        QCOMPARE(contentOf(output.filePath("米样打板-001.tif")), QByteArray("someone else's"));
        QCOMPARE(contentOf(output.filePath("米样打板-001-2.tif")), QByteArray("another"));
        QCOMPARE(contentOf(output.filePath("米样打板-001-3.tif")), QByteArray("page 1"));
        QCOMPARE(contentOf(output.filePath("米样打板-003.tif")), QByteArray("page 3"));
        QVERIFY(entriesOf(work).isEmpty());
    }

    // A cancel after some files were placed reports them: they are in the folder and stay there.
    void cancelAfterSomeFilesReportsThem()
    {
        const QString work = m_dir.next();
        const QDir output(m_dir.next());
        const std::vector<FabricBoardPage> pages = threePages(work, output);
        std::atomic<bool> cancel{ false };
        // The callback gets the number delivered so far and raises the flag at 2, so the cancel is
        // seen before page 3, which stays in the work folder.
        const FabricBoardResult result =
            deliverFabricBoardPages(pages, output, cancel, [&cancel](int count) { cancel = count == 2; });
        QVERIFY(!result.success);
        QCOMPARE(result.boardCount, 2);
        QCOMPARE(result.message, QStringLiteral("已取消；已交付 2 张 TIFF 到输出文件夹，其余未交付。"));
        QCOMPARE(entriesOf(output.path()),
                 QStringList({ QStringLiteral("米样打板-001.tif"), QStringLiteral("米样打板-002.tif") }));
        QCOMPARE(entriesOf(work), QStringList{ QStringLiteral("board-0003.tif") });

        const QDir untouched(m_dir.next());
        // With the flag up from the start no page is placed, and the message is the one for an
        // untouched folder.
        cancel = true;
        const FabricBoardResult none = deliverFabricBoardPages(threePages(work, untouched), untouched, cancel);
        QCOMPARE(none.boardCount, 0);
        QCOMPARE(none.message, QStringLiteral("已取消，输出文件尚未交付。"));
        QVERIFY(entriesOf(untouched.path()).isEmpty());
    }

    void reportsWhatWasPlacedBeforeAFailure()
    {
        const QString work = m_dir.next();
        const QDir output(m_dir.next());
        std::vector<FabricBoardPage> pages = threePages(work, output);
        // Page 1 is placed before the gap is met. Page 3 exists but is not delivered after the
        // failure, so the folder holds one file and the count is 1.
        QVERIFY(QFile::remove(pages[1].path));  // the second page is gone
        std::atomic<bool> cancel{ false };
        const FabricBoardResult result = deliverFabricBoardPages(pages, output, cancel);
        QVERIFY(!result.success);
        QCOMPARE(result.boardCount, 1);
        QCOMPARE(result.message, QStringLiteral("保存输出文件失败；已有原图未改动。"));
        QCOMPARE(entriesOf(output.path()), QStringList{ QStringLiteral("米样打板-001.tif") });
    }
};

ZORAVI_TEST_GUILESS_MAIN(TestFabricBoardDelivery)
#include "tst_fabric_board_delivery.moc"
