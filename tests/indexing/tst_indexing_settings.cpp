/*
 * Tests the indexing mode: how it is read from an ini file, turned into a number of threads and
 * saved. The file holds the word slow, full or off, the code 0, 1 or 2, and a file without a
 * usable word counts as slow. After a save a second object reads the same path, so that the file
 * is checked and not just the value in memory.
 */
#include "indexing/indexing_settings.h"
#include "support/temp_env.h"
#include "support/temp_tree.h"
#include "support/test_main.h"

#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using zoravi::IndexingSettings;

class TestIndexingSettings : public QObject {
    Q_OBJECT

private slots:
    void modeFromTheFile_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("threads");
        QTest::newRow("slow") << QByteArray("[indexing]\nmode=slow\n") << 0 << 1;
        QTest::newRow("full") << QByteArray("[indexing]\nmode=full\n") << 1 << zoravi::fullSpeedThreadCount();
        QTest::newRow("off") << QByteArray("[indexing]\nmode=off\n") << 2 << 0;
        // The value is matched with its case, and what does not match counts as slow.
        QTest::newRow("capital letter") << QByteArray("[indexing]\nmode=Full\n") << 0 << 1;
        QTest::newRow("other key") << QByteArray("[indexing]\nspeed=full\n") << 0 << 1;
        QTest::newRow("garbage") << QByteArray("\x01\x02not an ini") << 0 << 1;
    }
    void modeFromTheFile()
    {
        QFETCH(QByteArray, content);
        QFETCH(int, mode);
        QFETCH(int, threads);
        QTemporaryDir dir;
        const QString path = dir.filePath("indexing.ini");
        QVERIFY(zoravi::test::writeFile(path, content));
        const IndexingSettings settings(path);
        QCOMPARE(settings.mode(), mode);
        QCOMPARE(settings.threadCount(), threads);
        QCOMPARE(IndexingSettings(dir.filePath("missing.ini")).mode(), 0);
    }

    void fullSpeedThreadsAreClamped()
    {
        // The argument is held between 2 and 32: 1 gives 2, 6 stays, 64 gives 32.
        QCOMPARE(zoravi::fullSpeedThreadCount(1), 2);
        QCOMPARE(zoravi::fullSpeedThreadCount(6), 6);
        QCOMPARE(zoravi::fullSpeedThreadCount(64), 32);
    }

    void settingsFilePath()
    {
        {
            // An empty variable counts as not set.
            zoravi::test::ScopedEnv env("ZORAVI_INDEX_SETTINGS", "");
            QCOMPARE(IndexingSettings::settingsFilePath(),
                     QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation) + "/indexing.ini");
        }
        // The value is used as it stands, leading space included.
        zoravi::test::ScopedEnv env("ZORAVI_INDEX_SETTINGS", " /x/y.ini");
        QCOMPARE(IndexingSettings::settingsFilePath(), QString(" /x/y.ini"));
    }

    void saveAndReadBack()
    {
        QTemporaryDir dir;
        // Neither folder exists yet, so saveMode has to create them.
        const QString path = dir.filePath("new/folder/indexing.ini");
        IndexingSettings settings(path);
        QVERIFY(settings.saveMode(1));
        QCOMPARE(settings.mode(), 1);
        QCOMPARE(QSettings(path, QSettings::IniFormat).value("indexing/mode").toString(), QString("full"));
        QCOMPARE(IndexingSettings(path).mode(), 1);
        // Refused values change nothing; the mode stays 1.
        QVERIFY(!settings.saveMode(3));
        QVERIFY(!settings.saveMode(-1));
        QCOMPARE(settings.mode(), 1);
        QVERIFY(settings.saveMode(2));
        QCOMPARE(IndexingSettings(path).mode(), 2);
    }

    void emptyPathSavesNothing()
    {
        IndexingSettings settings;
        // Without a path the mode lives in memory only, and that counts as success.
        QVERIFY(settings.saveMode(2));
        QCOMPARE(settings.mode(), 2);
        QCOMPARE(settings.threadCount(), 0);
    }

    void failedSaveStillSwitches()
    {
        QTemporaryDir dir;
        QVERIFY(zoravi::test::writeFile(dir.filePath("file"), "x"));
        // A plain file stands where a folder is needed, so the folder cannot be created and the
        // save fails.
        IndexingSettings settings(dir.filePath("file/indexing.ini"));
        QVERIFY(!settings.saveMode(1));
        // Unlike a value out of range, a failed write still leaves the new mode in force.
        QCOMPARE(settings.mode(), 1);
    }
};

ZORAVI_TEST_MAIN(TestIndexingSettings)
#include "tst_indexing_settings.moc"
