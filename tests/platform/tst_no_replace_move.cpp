/*
 * Checks moving and copying a file to a name that must still be free. Both operations have the
 * same signature, so each test runs once for either, chosen by its data row, and expects the same
 * result from both; they differ only in whether the source remains after success. On a refusal or
 * failure the tests also look at the files left behind.
 */
#include "platform/no_replace_move.h"
#include "support/test_main.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using zoravi::platform::NoReplaceMove;

namespace {

// A failed check here returns only from this helper; the calling test runs on, already marked as
// failed. The file is closed on return, so its content is written out before anyone reads it.
void writeFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(content), content.size());
}

// A file that cannot be opened reads as empty, so callers compare with content that is not empty.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

using Operation = NoReplaceMove (*)(const QString&, const QString&);

}  // namespace

class TestNoReplaceMove : public QObject {
    Q_OBJECT

private slots:
    void placesUnderFreeName_data()
    {
        QTest::addColumn<bool>("move");
        QTest::newRow("move") << true;
        QTest::newRow("copy") << false;
    }

    void placesUnderFreeName()
    {
        QFETCH(bool, move);
        QTemporaryDir dir;
        const QString source = dir.filePath("page.tif");
        const QString target = dir.filePath("米样-001.tif");
        // Three MiB of a pattern that runs through all 256 byte values, so lost or shifted parts
        // of the content show up.
        QByteArray content(3 << 20, '\0');
        for (int i = 0; i < content.size(); ++i)
            content[i] = char(i * 7);
        writeFile(source, content);

        const Operation operation = move ? zoravi::platform::moveFileNoReplace : zoravi::platform::copyFileNoReplace;
        QCOMPARE(operation(source, target), NoReplaceMove::Moved);
        QCOMPARE(readFile(target), content);
        QCOMPARE(QFile::exists(source), !move);
    }

    void neverReplacesExistingTarget_data() { placesUnderFreeName_data(); }

    void neverReplacesExistingTarget()
    {
        QFETCH(bool, move);
        QTemporaryDir dir;
        const QString source = dir.filePath("new.tif");
        const QString target = dir.filePath("existing.tif");
        writeFile(source, "new");
        writeFile(target, "old");

        const Operation operation = move ? zoravi::platform::moveFileNoReplace : zoravi::platform::copyFileNoReplace;
        QCOMPARE(operation(source, target), NoReplaceMove::TargetExists);
        QCOMPARE(readFile(target), QByteArray("old"));
        QCOMPARE(readFile(source), QByteArray("new"));

        // A folder at the target counts as taken as well.
        QVERIFY(QDir(dir.path()).mkdir("folder"));
        // The folder is reported as taken, not as a general failure, and the source must survive a
        // move that was refused.
        QCOMPARE(operation(source, dir.filePath("folder")), NoReplaceMove::TargetExists);
        QCOMPARE(readFile(source), QByteArray("new"));
    }

    void reportsOtherFailures_data() { placesUnderFreeName_data(); }

    void reportsOtherFailures()
    {
        QFETCH(bool, move);
        QTemporaryDir dir;
        const Operation operation = move ? zoravi::platform::moveFileNoReplace : zoravi::platform::copyFileNoReplace;
        QCOMPARE(operation(dir.filePath("missing.tif"), dir.filePath("target.tif")), NoReplaceMove::Failed);
        // A failed operation must not leave an empty target behind.
        QVERIFY(!QFile::exists(dir.filePath("target.tif")));

        // A file where the target's folder should be.
        const QString source = dir.filePath("source.tif");
        writeFile(source, "data");
        writeFile(dir.filePath("blocker"), "file");
        // The parent of the target is a plain file, so the target cannot exist; this has to be
        // told apart from a name already taken.
        QCOMPARE(operation(source, dir.filePath("blocker/target.tif")), NoReplaceMove::Failed);
        QCOMPARE(readFile(source), QByteArray("data"));
    }
};

ZORAVI_TEST_MAIN(TestNoReplaceMove)
#include "tst_no_replace_move.moc"
