#include "indexing/path_table.h"
#include "platform/file_name_codec.h"
#include "platform/path_identity.h"
#include "support/test_main.h"

#include <QTest>

#include <algorithm>

using namespace zoravi;

namespace {

// Paths as a cache file may hold them: no folder, the root alone, a trailing "/", a doubled one, letter case,
// characters beyond the BMP and bytes that are not UTF-8.
QStringList oddPaths()
{
    return { "", "/", "a", "/a/", "/a//b", "/a/B", "/a/b", "/A/b", "/a b/c", "/a/b/c.TIF", "/图案/花.psd",
             "/x/\U0001F600.png", "/x/" + platform::decodeFileName(QByteArray("\xCD\xBC\xB0\xB8.png")), "/x/y" };
}

}  // namespace

class TestPathTable : public QObject {
    Q_OBJECT

private slots:
    // A table gives back every path as it was put in, and compares, matches and finds entries as the strings do.
    void behavesLikeTheStrings()
    {
        const QStringList paths = oddPaths();
        const PathTable table = PathTable::fromPaths(paths);
        QCOMPARE(table.size(), paths.size());
        QCOMPARE(table.toStringList(), paths);
        const PathTable other = PathTable::fromPaths(QStringList(paths.crbegin(), paths.crend()));
        for (qsizetype i = 0; i < paths.size(); ++i) {
            QCOMPARE(table.at(i), paths.at(i));
            QCOMPARE(table.folder(i).toString() + table.name(i).toString(), paths.at(i));
            QVERIFY(!table.name(i).contains(u'/'));
            for (qsizetype j = 0; j < paths.size(); ++j) {
                const int expected = platform::comparePathOrder(paths.at(i), paths.at(j));
                const int actual = table.compare(i, paths.at(j));
                QCOMPARE(actual < 0, expected < 0);
                QCOMPARE(actual > 0, expected > 0);
                const qsizetype k = paths.size() - 1 - j;  // the same path in the reversed table
                QCOMPARE(table.compare(i, other, k) < 0, expected < 0);
                QCOMPARE(table.equals(i, other, k), i == j);
                QCOMPARE(table.equals(i, paths.at(j)), i == j);
                QCOMPARE(table.startsWith(i, paths.at(j)), paths.at(i).startsWith(paths.at(j)));
            }
        }
    }

    void sortedAndFound()
    {
        QStringList paths = oddPaths() + oddPaths();  // every path twice
        PathTableBuilder builder;
        for (const QString& path : std::as_const(paths))
            builder.addPath(path);
        builder.sortUnique();
        const PathTable table = builder.take();
        QStringList expected = oddPaths();
        platform::sortPaths(expected);
        QCOMPARE(table.toStringList(), expected);
        for (const QString& path : expected + QStringList { "/a/b0", "/a/a", "0", "/\U0001F601" }) {
            const auto at = std::lower_bound(expected.cbegin(), expected.cend(), path, platform::pathOrderLess);
            QCOMPARE(table.lowerBound(path), at - expected.cbegin());
        }
    }

    // Builders joined, copied from other tables and fed folder by folder give one table.
    void builtInParts()
    {
        PathTableBuilder first;
        const quint32 folder = first.addFolder("/walk/");
        first.addName(folder, QStringLiteral("one.png"));
        first.addName(folder, QStringLiteral("two.png"));
        PathTableBuilder second;
        second.addPath(QStringLiteral("/else/three.png"));
        const PathTable source = PathTable::fromPaths({ "/copied/four.png", "/" });
        second.addEntry(source, 0);
        second.addEntry(source, 1);
        first.append(std::move(second));
        first.addPath(QStringLiteral("/walk/five.png"));
        QCOMPARE(first.take().toStringList(), QStringList({ "/walk/one.png", "/walk/two.png", "/else/three.png",
                                                            "/copied/four.png", "/", "/walk/five.png" }));
    }
};

ZORAVI_TEST_GUILESS_MAIN(TestPathTable)
#include "tst_path_table.moc"
