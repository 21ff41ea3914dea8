/*
 * Checks the cleaned form of paths that decides whether two are the same or one lies within the
 * other, and the order paths are sorted in. Fixed rows cover the cleaning. The order is checked in
 * a chain: the comparison against a plain two-step one, then its form for split paths and its form
 * with precomputed keys against the comparison itself. When several of these fail, start with the
 * first, since the later ones take it as their reference. The random generators have fixed seeds,
 * so a failure repeats.
 */
#include "platform/file_name_codec.h"
#include "platform/path_identity.h"
#include "support/test_main.h"

#include <QDir>
#include <QRandomGenerator>
#include <QSet>
#include <QTest>

#include <algorithm>
#include <vector>

using namespace zoravi::platform;

class TestPathIdentity : public QObject {
    Q_OBJECT

private slots:
    void key_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("key");
        QTest::newRow("trailing separator") << "/data/Work/" << "/data/Work";
        QTest::newRow("dot segments") << "/data/./x/../Work" << "/data/Work";
        QTest::newRow("doubled separators") << "//data//Work" << "/data/Work";
        QTest::newRow("case kept") << "/Data/A.PNG" << "/Data/A.PNG";
        // The root keeps its separator, though trailing separators are dropped elsewhere.
        QTest::newRow("root") << "/" << "/";
        // A relative path is resolved against the current folder, so the expected key is built
        // from it at run time.
        QTest::newRow("relative") << "sub/../file.png" << QDir::currentPath() + "/file.png";
        // An empty path stays empty and does not turn into the current folder.
        QTest::newRow("empty") << "" << "";
        QTest::newRow("clean") << "/data/Work/a.png" << "/data/Work/a.png";
        QTest::newRow("dot ending") << "/data/Work/." << "/data/Work";
        QTest::newRow("dot-dot ending") << "/data/Work/.." << "/data";
        // Dots have a meaning only when they make up a whole segment, not at the start or in the
        // middle of a name.
        QTest::newRow("dotted names kept") << "/data/.hidden/..x/a..png" << "/data/.hidden/..x/a..png";
    }
    void key()
    {
        QFETCH(QString, path);
        QFETCH(QString, key);
        QCOMPARE(pathKey(path), key);
    }

    void identityIsCaseSensitive()
    {
        QVERIFY(!samePath("/data/A.png", "/data/a.png"));
        QVERIFY(samePath("/data/A.png", "/data//A.png"));
        QVERIFY(samePath("/data/Work/", "/data/Work"));
    }

    void within_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("root");
        QTest::addColumn<bool>("within");
        QTest::newRow("itself") << "/a/b" << "/a/b/" << true;
        QTest::newRow("below") << "/a/b/c" << "/a/b" << true;
        // The text /a/bc starts with /a/b, but the match does not end at a separator.
        QTest::newRow("name prefix only") << "/a/bc" << "/a/b" << false;
        QTest::newRow("other case") << "/A/b/c" << "/a/b" << false;
        // This root already ends in a separator, so looking for the root plus another one would
        // miss everything below it.
        QTest::newRow("under root") << "/x" << "/" << true;
        QTest::newRow("above") << "/a" << "/a/b" << false;
        // An empty root contains nothing, although every string starts with the empty one.
        QTest::newRow("empty root") << "/a" << "" << false;
    }
    void within()
    {
        QFETCH(QString, path);
        QFETCH(QString, root);
        QFETCH(bool, within);
        QCOMPARE(pathIsWithin(path, root), within);
    }

    void sortIgnoresCaseButIsTotal()
    {
        QStringList names { "b.png", "c.PSD", "a.png", "A.jpg", "A.png", "B.png" };
        sortPaths(names);
        // Letter case is ignored first, so A.jpg comes before both a.png spellings; between those,
        // the capital wins by its lower code.
        QCOMPARE(names, QStringList({ "A.jpg", "A.png", "a.png", "B.png", "b.png", "c.PSD" }));
        // The same set in another order sorts identically.
        QStringList shuffled { "A.png", "B.png", "a.png", "c.PSD", "b.png", "A.jpg" };
        sortPaths(shuffled);
        QCOMPARE(shuffled, names);
    }

    // The fast comparison must order exactly like its plain definition, non-ASCII letters included.
    void orderMatchesThePlainDefinition()
    {
        // Case decides only between names that are otherwise equal, so the result is zero for
        // identical strings alone. Without that second step, A.png and a.png would tie and their
        // order would depend on the input.
        const auto plain = [](const QString& a, const QString& b) {
            const int folded = QString::compare(a, b, Qt::CaseInsensitive);
            return folded != 0 ? folded : QString::compare(a, b, Qt::CaseSensitive);
        };
        // Deseret letters fold as whole surrogate pairs, whatever comes before them.
        const QString alphabet =
            QStringLiteral("aAbB/. -_0zZ\u00e9\u00c9\u00df\u0130i\u212a\u6848\U0001F600\U00010400\U00010428");
        QRandomGenerator random(7);
        for (int round = 0; round < 20000; ++round) {
            // Both strings get the same start of up to 11 units and then up to 3 units each of
            // their own. Units are drawn singly, so halves of surrogate pairs also turn up alone
            // or wrongly paired.
            QString a;
            QString b;
            const int shared = random.bounded(12);  // long enough for the word-wise prefix skip
            for (int i = 0; i < shared; ++i)
                a += alphabet.at(random.bounded(alphabet.size()));
            b = a;
            for (int i = random.bounded(4); i > 0; --i)
                a += alphabet.at(random.bounded(alphabet.size()));
            for (int i = random.bounded(4); i > 0; --i)
                b += alphabet.at(random.bounded(alphabet.size()));
            const int expected = plain(a, b);
            const int actual = comparePathOrder(a, b);
            // Only the sign has to agree; the size of the result carries no meaning.
            QVERIFY2((expected < 0) == (actual < 0) && (expected > 0) == (actual > 0),
                     qPrintable(QStringLiteral("%1 | %2").arg(a, b)));
        }
    }

    // Comparing a path in two parts (folder and name) gives what comparing the joined strings gives, wherever
    // the parts are cut.
    void partsCompareLikeTheJoinedStrings()
    {
        const QString alphabet = QStringLiteral("aAbB/. -_0zZ\u00e9\u00c9\u00df\u6848\U00010400\U00010428");
        QRandomGenerator random(5);
        for (int round = 0; round < 20000; ++round) {
            QString a;
            for (int i = random.bounded(14); i > 0; --i)
                a += alphabet.at(random.bounded(alphabet.size()));
            // The second string begins as a prefix of the first, possibly empty or complete, so
            // equal strings and one being the start of the other come up often.
            QString b = a.left(random.bounded(a.size() + 1));
            for (int i = random.bounded(5); i > 0; --i)
                b += alphabet.at(random.bounded(alphabet.size()));
            // A cut may fall at either end, leaving an empty part, or between the halves of a
            // surrogate pair. The two cuts are independent, so the folder part of one string can
            // run into the name part of the other.
            const qsizetype cutA = random.bounded(a.size() + 1);
            const qsizetype cutB = random.bounded(b.size() + 1);
            const int expected = comparePathOrder(a, b);
            const int actual = comparePathOrder(QStringView(a).left(cutA), QStringView(a).sliced(cutA),
                                                QStringView(b).left(cutB), QStringView(b).sliced(cutB));
            QVERIFY2((expected < 0) == (actual < 0) && (expected > 0) == (actual > 0),
                     qPrintable(QStringLiteral("%1 | %2 cut at %3, %4").arg(a, b).arg(cutA).arg(cutB)));
        }
    }

    // Sorting names by their folded keys must give exactly the comparator's order, whatever the input order: letter case,
    // digits, dots, Chinese, letters outside ASCII and Latin-1, characters beyond the BMP, and names whose bytes
    // are not UTF-8 (kept as lone surrogates).
    void keyedOrderIsTheComparatorsOrder()
    {
        QStringList names { "a", "A", "b", "B", "ab", "aB", "Ab", "AB", "a1", "a10", "a2", "A2", "a02", "10", "9",
                            "09", "a.", "a..b", "a.b.c", "a.B", ".x", "..", "a b", "a-b", "a_b", "a~", "a/b",
                            "entry-1.png", "Entry-1.png", "entry-1.PNG", "entry-10.png", "entry-1.pn", "entry-1",
                            "photo 2024 final.TIF", "Photo 2024 final.tif", "photo 2024 final.tiff",
                            "图案", "图案1", "图", "图案.psd", "花", "a图", "A图", "a图b", "ä", "Ä", "äb", "Äa",
                            "é", "É", "e", "E", "ß", "ss", "SS", "ẞ", "ǅ", "ǆ", "Ǆ", "İ", "i", "I", "ı",
                            "\u212a", "k", "K", "Ω", "ω", "\u03a9x", "\U0001F600", "\U0001F600a",
                            "\U00010400", "\U00010428", "\U00010400B", "\U00010428a", "x\U00010400", "x\U00010428" };
        // None of these byte strings is valid UTF-8; they include an overlong form and an encoded
        // surrogate.
        for (const QByteArray& raw : { QByteArray("\xCD\xBC\xB0\xB8"), QByteArray("\xBB\xA8.png"),
                                       QByteArray("a\xff"), QByteArray("A\xff"), QByteArray("a\xfe"),
                                       QByteArray("\xc0\xaf"), QByteArray("\xed\xa0\x80x") })
            names.append(decodeFileName(raw));
        QRandomGenerator random(11);
        const QString alphabet = QStringLiteral("aAzZ09.-_ \u00e4\u00c4\u00df\u0130\u212a\u6848\U0001F600");
        for (int i = 0; i < 2000; ++i) {
            QString name = QStringLiteral("pattern");  // a shared start longer than the four units of a key's head
            name.truncate(random.bounded(8));
            for (int length = random.bounded(6); length > 0; --length)
                name += alphabet.at(random.bounded(alphabet.size()));
            names.append(name);
        }
        // Short random names repeat, and the set keeps each once, so no two entries compare as
        // equal and there is just one right order.
        names = QSet<QString>(names.cbegin(), names.cend()).values();

        QStringList expected = names;
        std::sort(expected.begin(), expected.end(), [](const QString& a, const QString& b) {
            return comparePathOrder(a, b) < 0;
        });
        // The key is computed once for each name and kept beside it, not worked out again at every
        // comparison.
        struct Keyed {
            quint64 key;
            QString name;
        };
        std::vector<Keyed> keyed;
        for (const QString& name : std::as_const(names))
            keyed.push_back({ pathOrderKey(name), name });
        // The sort is not stable, so a wrong tie or a contradiction between keys and names can
        // show as an order that changes with the shuffle.
        for (int round = 0; round < 5; ++round) {
            std::shuffle(keyed.begin(), keyed.end(), random);
            std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
                // The names go along with the keys because different names can share a key, and
                // then only the names can decide.
                return comparePathOrder(a.key, a.name, b.key, b.name) < 0;
            });
            QStringList actual;
            for (const Keyed& entry : keyed)
                actual.append(entry.name);
            QCOMPARE(actual, expected);
        }
    }
};

ZORAVI_TEST_MAIN(TestPathIdentity)
#include "tst_path_identity.moc"
