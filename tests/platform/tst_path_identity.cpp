#include "platform/path_identity.h"
#include "support/test_main.h"

#include <QDir>
#include <QRandomGenerator>
#include <QTest>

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
        QTest::newRow("root") << "/" << "/";
        QTest::newRow("relative") << "sub/../file.png" << QDir::currentPath() + "/file.png";
        QTest::newRow("empty") << "" << "";
        QTest::newRow("clean") << "/data/Work/a.png" << "/data/Work/a.png";
        QTest::newRow("dot ending") << "/data/Work/." << "/data/Work";
        QTest::newRow("dot-dot ending") << "/data/Work/.." << "/data";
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
        QTest::newRow("name prefix only") << "/a/bc" << "/a/b" << false;
        QTest::newRow("other case") << "/A/b/c" << "/a/b" << false;
        QTest::newRow("under root") << "/x" << "/" << true;
        QTest::newRow("above") << "/a" << "/a/b" << false;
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
        QCOMPARE(names, QStringList({ "A.jpg", "A.png", "a.png", "B.png", "b.png", "c.PSD" }));
        // The same set in another order sorts identically.
        QStringList shuffled { "A.png", "B.png", "a.png", "c.PSD", "b.png", "A.jpg" };
        sortPaths(shuffled);
        QCOMPARE(shuffled, names);
    }

    // The fast comparison must order exactly like its plain definition, non-ASCII letters included.
    void orderMatchesThePlainDefinition()
    {
        const auto plain = [](const QString& a, const QString& b) {
            const int folded = QString::compare(a, b, Qt::CaseInsensitive);
            return folded != 0 ? folded : QString::compare(a, b, Qt::CaseSensitive);
        };
        const QString alphabet = QStringLiteral("aAbB/. -_0zZ\u00e9\u00c9\u00df\u0130i\u212a\u6848\U0001F600");
        QRandomGenerator random(7);
        for (int round = 0; round < 20000; ++round) {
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
            QVERIFY2((expected < 0) == (actual < 0) && (expected > 0) == (actual > 0),
                     qPrintable(QStringLiteral("%1 | %2").arg(a, b)));
        }
    }
};

ZORAVI_TEST_MAIN(TestPathIdentity)
#include "tst_path_identity.moc"
