#include "platform/data_protection.h"
#include "support/test_main.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

using zoravi::platform::protectData;
using zoravi::platform::unprotectData;

namespace {

const QByteArray Description = "Test description";
const QByteArray Entropy = "Entropy/for-the-test";

mode_t modeOf(const QString& path)
{
    struct stat info {};
    if (lstat(QFile::encodeName(path).constData(), &info) != 0)
        return mode_t(-1);
    return info.st_mode;
}

}  // namespace

class TestDataProtection : public QObject {
    Q_OBJECT

private slots:
    void roundTripWithPrivateKeyFile()
    {
        QTemporaryDir root;
        const QString folder = root.filePath("data/keys");
        const mode_t oldMask = umask(0);  // the modes must not depend on the caller's umask
        const QByteArray blob = protectData("secret payload", Description, Entropy, folder);
        umask(oldMask);
        QVERIFY(!blob.isEmpty());
        QVERIFY(!blob.contains("secret payload"));
        QCOMPARE(unprotectData(blob, Entropy, folder), QByteArray("secret payload"));

        QCOMPARE(modeOf(folder), mode_t(S_IFDIR | 0700));
        QCOMPARE(modeOf(folder + "/user.key"), mode_t(S_IFREG | 0600));
        QCOMPARE(QFileInfo(folder + "/user.key").size(), 32);
        QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList { "user.key" });

        // The key stays: later seals use it, and a fresh nonce makes each blob different.
        const QByteArray again = protectData("secret payload", Description, Entropy, folder);
        QVERIFY(again != blob);
        QCOMPARE(unprotectData(again, Entropy, folder), QByteArray("secret payload"));
    }

    void refusesEveryAlteredByte()
    {
        QTemporaryDir root;
        const QString folder = root.filePath("keys");
        const QByteArray blob = protectData("{\"token\":\"abc\"}", Description, Entropy, folder);
        QVERIFY(!blob.isEmpty());
        for (qsizetype i = 0; i < blob.size(); ++i) {
            QByteArray altered = blob;
            altered[i] = char(altered[i] ^ 0x01);
            QVERIFY2(unprotectData(altered, Entropy, folder).isEmpty(), qPrintable(QString::number(i)));
        }
        QVERIFY(unprotectData(blob.chopped(1), Entropy, folder).isEmpty());
        QVERIFY(unprotectData(blob + 'x', Entropy, folder).isEmpty());
        QVERIFY(unprotectData({}, Entropy, folder).isEmpty());
        QVERIFY(unprotectData(blob, "other entropy", folder).isEmpty());
    }

    void otherKeyCannotOpen()
    {
        QTemporaryDir root;
        const QByteArray blob = protectData("payload", Description, Entropy, root.filePath("a"));
        QVERIFY(!blob.isEmpty());
        // Another user's (or another machine's) key folder; opening never creates a key.
        QVERIFY(unprotectData(blob, Entropy, root.filePath("b")).isEmpty());
        QVERIFY(!QFile::exists(root.filePath("b/user.key")));
        QVERIFY(protectData("x", Description, Entropy, root.filePath("b")).size() > 0);
        QVERIFY(unprotectData(blob, Entropy, root.filePath("b")).isEmpty());
    }

    // A folder or key that others could read or swap is not used, and never repaired behind the user's back.
    void refusesKeysOthersCouldReach_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::newRow("folder readable by group") << "folder-0750";
        QTest::newRow("folder is a link") << "folder-link";
        QTest::newRow("key readable by others") << "key-0644";
        QTest::newRow("key is a link") << "key-link";
        QTest::newRow("key of another owner") << "key-owner";
        QTest::newRow("key of wrong length") << "key-short";
    }

    void refusesKeysOthersCouldReach()
    {
        QFETCH(QString, setup);
        QTemporaryDir root;
        const QString folder = root.filePath("keys");
        const QByteArray blob = protectData("payload", Description, Entropy, folder);
        QVERIFY(!blob.isEmpty());
        const QByteArray key = folder.toLocal8Bit() + "/user.key";

        if (setup == "folder-0750") {
            QCOMPARE(chmod(QFile::encodeName(folder).constData(), 0750), 0);
        } else if (setup == "folder-link") {
            QVERIFY(QDir().rename(folder, root.filePath("real")));
            QVERIFY(QFile::link(root.filePath("real"), folder));
        } else if (setup == "key-0644") {
            QCOMPARE(chmod(key.constData(), 0644), 0);
        } else if (setup == "key-link") {
            QVERIFY(QFile::rename(QString::fromLocal8Bit(key), root.filePath("elsewhere.key")));
            QVERIFY(QFile::link(root.filePath("elsewhere.key"), QString::fromLocal8Bit(key)));
        } else if (setup == "key-owner") {
            if (geteuid() != 0)
                QSKIP("changing the owner needs root");
            QCOMPARE(chown(key.constData(), 65534, 65534), 0);
        } else if (setup == "key-short") {
            QVERIFY(truncate(key.constData(), 31) == 0);
        }
        QVERIFY(unprotectData(blob, Entropy, folder).isEmpty());
        QVERIFY(protectData("payload", Description, Entropy, folder).isEmpty());
    }
};

ZORAVI_TEST_GUILESS_MAIN(TestDataProtection)
#include "tst_data_protection.moc"
