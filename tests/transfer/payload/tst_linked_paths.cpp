// Symbolic links above the paths the user chose: a linked home or Downloads is followed on both computers, for
// every payload kind, end to end (prepared, read through the source, written through the receive target), while a
// link at or below the chosen path is still refused.
#include "byte_sizes.h"
#include "stream_fixture.h"
#include "support/test_main.h"
#include "transfer/payload/path_guard.h"
#include "transfer/payload/payload_source.h"
#include "transfer/payload/plain_payload.h"
#include "transfer/payload/receive_target.h"
#include "transfer/payload/stream_payload.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace zoravi::transfer;
using namespace zoravi::test;

namespace {

constexpr qint64 linkedUserId = 7;

}  // namespace

class TestLinkedPaths : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    QString m_realHome;
    QString m_home;  // a link to m_realHome, as a home on another disk

    QString path(const QString& relative) const { return m_dir.filePath(relative); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        qputenv("ZORAVI_TRANSFER_SETTINGS", path(QStringLiteral("settings/transfer.ini")).toUtf8());
        m_realHome = path(QStringLiteral("disk/home"));
        m_home = path(QStringLiteral("home"));
        QVERIFY(QDir().mkpath(m_realHome + QStringLiteral("/real-downloads")));
        QVERIFY(QFile::link(m_realHome, m_home));
        // Downloads itself is a link as well, inside the linked home.
        QVERIFY(QFile::link(m_realHome + QStringLiteral("/real-downloads"), m_realHome + QStringLiteral("/Downloads")));
        QVERIFY(writeBytes(m_home + QStringLiteral("/Downloads/花型 01.tif"), continuousTone(2 * MiB + 321, 3)));
        const QString folder = m_home + QStringLiteral("/Downloads/花型");
        QVERIFY(QDir().mkpath(folder + QStringLiteral("/色稿")));
        QVERIFY(writeBytes(folder + QStringLiteral("/a.psd"), continuousTone(MiB + 5, 4)));
        QVERIFY(writeBytes(folder + QStringLiteral("/色稿/b.tif"), continuousTone(4096, 5)));
    }

    void resolvedForms()
    {
        const QString real = QFileInfo(m_realHome).canonicalFilePath();
        // The folder itself is followed; its missing rest is kept as written.
        QCOMPARE(resolvedFolder(m_home + QStringLiteral("/Downloads/Zoravi接收")),
                 real + QStringLiteral("/real-downloads/Zoravi接收"));
        QCOMPARE(resolvedFolder(m_home + QStringLiteral("/Downloads")), real + QStringLiteral("/real-downloads"));
        // Only the folders above the last part: a link there stays visible.
        QCOMPARE(resolvedAncestors(m_home + QStringLiteral("/Downloads")), real + QStringLiteral("/Downloads"));
        QCOMPARE(resolvedAncestors(m_home + QStringLiteral("/Downloads/x.tif")),
                 real + QStringLiteral("/real-downloads/x.tif"));
        // A dangling link is not resolved away.
        QVERIFY(QFile::link(path(QStringLiteral("nowhere")), path(QStringLiteral("dangling"))));
        QCOMPARE(resolvedFolder(path(QStringLiteral("dangling/in"))), path(QStringLiteral("dangling/in")));
    }

    // Every payload kind, sent from the linked home into a receive folder below a linked Downloads that does not
    // exist yet: byte-identical, saved in the real folder.
    void sendsAndReceivesThroughLinkedAncestors_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("plain file") << QStringLiteral("plain");
        QTest::newRow("single-file stream") << QStringLiteral("stream");
        QTest::newRow("folder") << QStringLiteral("folder");
    }

    void sendsAndReceivesThroughLinkedAncestors()
    {
        QFETCH(QString, kind);
        const QString id = QStringLiteral("%1").arg(qHash(kind), 32, 16, QLatin1Char('b')).right(32);
        const QString sourceFile = m_home + QStringLiteral("/Downloads/花型 01.tif");
        const QString sourceFolder = m_home + QStringLiteral("/Downloads/花型");
        File file;
        if (kind == QStringLiteral("plain"))
            file = prepareFile(sourceFile, id, newCancelFlag());
        else if (kind == QStringLiteral("stream"))
            file = prepareStream(sourceFile, id, newCancelFlag());
        else
            file = prepareFolder(sourceFolder, id, linkedUserId, newCancelFlag(), {});
        QVERIFY2(!file.sha256.isEmpty(), qPrintable(file.error));
        QVERIFY(file.unchanged());

        const QString receiveFolder = m_home + QStringLiteral("/Downloads/Zoravi接收 ") + kind;
        QString error;
        const QString saved = sendThrough(file, receiveFolder, &error);
        QVERIFY2(!saved.isEmpty(), qPrintable(error));
        QVERIFY(saved.startsWith(resolvedFolder(receiveFolder) + QLatin1Char('/')));
        if (kind == QStringLiteral("folder")) {
            QCOMPARE(readBytes(saved + QStringLiteral("/a.psd")), readBytes(sourceFolder + QStringLiteral("/a.psd")));
            QCOMPARE(readBytes(saved + QStringLiteral("/色稿/b.tif")),
                     readBytes(sourceFolder + QStringLiteral("/色稿/b.tif")));
        } else {
            QCOMPARE(readBytes(saved), readBytes(sourceFile));
        }
    }

    // The chosen path itself, or a part of it below, being a link is refused as before.
    void linksAtAndBelowTheChosenPathAreRefused()
    {
        const QString id(32, QLatin1Char('d'));
        const QString downloads = m_home + QStringLiteral("/Downloads");
        QVERIFY(QFile::link(downloads + QStringLiteral("/花型 01.tif"), downloads + QStringLiteral("/linked.tif")));
        QVERIFY(QFile::link(downloads + QStringLiteral("/花型"), downloads + QStringLiteral("/linked folder")));
        QVERIFY(prepareFile(downloads + QStringLiteral("/linked.tif"), id, newCancelFlag()).sha256.isEmpty());
        QVERIFY(prepareStream(downloads + QStringLiteral("/linked.tif"), id, newCancelFlag()).sha256.isEmpty());
        QVERIFY(prepareFolder(downloads + QStringLiteral("/linked folder"), id, linkedUserId, newCancelFlag(), {})
                    .sha256.isEmpty());

        const QString withLink = path(QStringLiteral("with link"));
        QVERIFY(QDir().mkpath(withLink));
        QVERIFY(writeBytes(withLink + QStringLiteral("/a.txt"), "a"));
        QVERIFY(QFile::link(downloads + QStringLiteral("/花型 01.tif"), withLink + QStringLiteral("/inner.tif")));
        const File inner = prepareFolder(withLink, id, linkedUserId, newCancelFlag(), {});
        QVERIFY(inner.sha256.isEmpty() && !inner.error.isEmpty());

        // Below the resolved receive folder: a linked ".zoravi-partial" is never followed.
        const QString receiveFolder = m_home + QStringLiteral("/Downloads/linked partial");
        QVERIFY(QDir().mkpath(path(QStringLiteral("elsewhere"))) && QDir().mkpath(receiveFolder));
        QVERIFY(QFile::link(path(QStringLiteral("elsewhere")), receiveFolder + QStringLiteral("/.zoravi-partial")));
        const File stream = prepareStream(downloads + QStringLiteral("/花型 01.tif"), id, newCancelFlag());
        QVERIFY(!stream.sha256.isEmpty());
        QString error;
        QVERIFY(sendThrough(stream, receiveFolder, &error).isEmpty());
        QVERIFY(QDir(path(QStringLiteral("elsewhere"))).isEmpty());
    }
};

ZORAVI_TEST_GUILESS_MAIN(TestLinkedPaths)
#include "tst_linked_paths.moc"
