// The stored session file: round trip, the sealed JSON, file and folder modes, and every reason to ignore a file.
#include "account/stored_session.h"
#include "support/temp_env.h"
#include "support/test_main.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <sys/stat.h>

using namespace zoravi::account;
using zoravi::test::ScopedEnv;

namespace {

// 43 bytes is the only non-empty length shown to load: the rows in appliesEveryFieldRule_data
// refuse 42 and 44 and accept an empty refresh token.
const QByteArray Refresh(43, 'r');

// The defaults must stay equal to the fields in validJson() and expectedJson(), since tests
// compare what is loaded from that JSON with record().
StoredSession record(QByteArray token = "access-token", qint64 userId = 42, QByteArray refresh = Refresh)
{
    return { std::move(token), userId, std::move(refresh) };
}

mode_t modeOf(const QString& path)
{
    // lstat does not follow a link, so a comparison with S_IFREG | 0600 also proves that the path
    // is no link. A path that cannot be read gives mode_t(-1), which matches none of the expected
    // modes.
    struct stat info {};
    return lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode : mode_t(-1);
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    // Some tests write before anything was saved, when the folder of m_path need not exist yet.
    // WriteOnly then empties a file that is already there, so no old bytes stay behind the new
    // ones.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// A missing file and an empty one both give an empty array, so a caller that needs the file to
// exist has to check the size or the content too.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A sealed file holding exactly this JSON, as a program of another build or a tamperer could leave it.
QByteArray sealedJson(const QJsonObject& object)
{
    // The flag false seals and true opens, as roundTripSealedAndPrivate does with the bytes of a
    // saved file. Sealing here goes around the checks of saveStoredSession, so the file can hold
    // records which a save would refuse.
    return protectSessionData(QJsonDocument(object).toJson(QJsonDocument::Compact), false);
}

// Spelled out as bytes, so a change of key order, spacing or number form in the stored JSON fails
// the comparison. QJsonObject keeps its keys sorted, hence origin, refresh_token, token, user_id.
QByteArray expectedJson()
{
    return "{\"origin\":\"http://127.0.0.1:47800\",\"refresh_token\":\"" + Refresh + "\",\"token\":\"access-token\",\"user_id\":42}";
}

QJsonObject validJson()
{
    return { { "origin", "http://127.0.0.1:47800" }, { "refresh_token", QString::fromLatin1(Refresh) },
             { "token", "access-token" }, { "user_id", 42 } };
}

}  // namespace

// Qt Test runs init() before and cleanup() after each test function, and again for each row of a
// _data function, so a row never sees the session or the key of the row before.
class TestStoredSession : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        m_root = std::make_unique<QTemporaryDir>();
        // The variable has to be set before sessionFilePath({}) is asked, because the default path
        // is derived from it.
        m_data = std::make_unique<ScopedEnv>("XDG_DATA_HOME", m_root->filePath("data").toUtf8());
        m_path = sessionFilePath({});
    }

    void cleanup()
    {
        // Undone in the reverse order of init(): the ScopedEnv goes before the folder that its
        // value points into.
        m_data.reset();
        m_root.reset();
    }

    void defaultPathIsInTheLocalDataFolder()
    {
        QCOMPARE(m_path, QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation)
                             + "/account/session.dpapi");
        // Both sides of the comparison above come from the same Qt location and would agree in the
        // real data folder as well. This check ties the path to the temporary root.
        QVERIFY(m_path.startsWith(m_root->filePath("data")));
        QCOMPARE(sessionFilePath("/some/where.bin"), QStringLiteral("/some/where.bin"));
    }

    void roundTripSealedAndPrivate()
    {
        QVERIFY(saveStoredSession(m_path, record()));
        QCOMPARE(loadStoredSession(m_path), record());

        const QByteArray bytes = readFile(m_path);
        QVERIFY(!bytes.contains("access-token"));
        QVERIFY(!bytes.contains(Refresh));
        // The sealed content is the compact JSON with the keys in their stored order.
        QCOMPARE(protectSessionData(bytes, true), expectedJson());

        // Type and permission bits are compared as one value, so a link, or a file with 0640,
        // fails just as a missing file does.
        QCOMPARE(modeOf(m_path), mode_t(S_IFREG | 0600));
        QCOMPARE(modeOf(QFileInfo(m_path).absolutePath()), mode_t(S_IFDIR | 0700));
        const QString keys = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) + "/keys";
        QCOMPARE(modeOf(keys), mode_t(S_IFDIR | 0700));
        QCOMPARE(modeOf(keys + "/user.key"), mode_t(S_IFREG | 0600));

        // Without a refresh token, and with a token at its largest.
        const StoredSession plain = record(QByteArray(16384, 't'), 9007199254740993LL, {});
        // The user id is 2^53 + 1, the first positive whole number a double cannot hold. Passed
        // through a double it would come back as 9007199254740992, so the round trip proves that
        // all 64-bit digits are kept.
        QVERIFY(saveStoredSession(m_path, plain));
        QCOMPARE(loadStoredSession(m_path), plain);
    }

    // A key file whose mode was widened (or that is a link) protects nothing: the session sealed with it is not
    // restored, and the next save makes a new private key instead of failing for good.
    void aKeyOthersCouldReadIsReplacedOnce_data()
    {
        QTest::addColumn<bool>("link");
        QTest::newRow("mode widened") << false;
        QTest::newRow("a link") << true;
    }

    void aKeyOthersCouldReadIsReplacedOnce()
    {
        QFETCH(bool, link);
        QVERIFY(saveStoredSession(m_path, record()));
        const QString key = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) + "/keys/user.key";
        const QByteArray oldKey = readFile(key);
        // The size also proves that the key was really read, as readFile() gives an empty array on
        // failure and the last check of this test would then mean little.
        QCOMPARE(oldKey.size(), 32);
        if (link) {
            // The rename keeps the bytes and the mode of the key, so a reader that followed the
            // link would find a good key. The link alone has to be the reason for the refusal.
            const QString elsewhere = m_root->filePath("elsewhere.key");
            QVERIFY(QFile::rename(key, elsewhere));
            QVERIFY(QFile::link(elsewhere, key));
        } else {
            QVERIFY(QFile::setPermissions(key, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
        }
        // Compared with a default StoredSession and not just isEmpty(), so no field may be left
        // half filled.
        QCOMPARE(loadStoredSession(m_path), StoredSession());

        QVERIFY(saveStoredSession(m_path, record()));
        QCOMPARE(loadStoredSession(m_path), record());
        // In the link row this fails if the save wrote through the link, since modeOf() would then
        // report the link itself.
        QCOMPARE(modeOf(key), mode_t(S_IFREG | 0600));
        QVERIFY(readFile(key) != oldKey);
    }

    void refusesToSaveInvalidRecords()
    {
        // A good file comes first, so that the refused saves below have something to damage: they
        // must leave its bytes as they were.
        QVERIFY(saveStoredSession(m_path, record()));
        const QByteArray before = readFile(m_path);
        QVERIFY(!saveStoredSession(m_path, record("")));
        // One byte more than the 16384 that roundTripSealedAndPrivate saves and loads.
        QVERIFY(!saveStoredSession(m_path, record(QByteArray(16385, 't'))));
        QVERIFY(!saveStoredSession(m_path, record("token", 0)));
        QCOMPARE(readFile(m_path), before);

        // A folder where the file should be: nothing is written, false.
        QVERIFY(QDir().mkpath(m_root->filePath("blocked/session.dpapi")));
        QVERIFY(!saveStoredSession(m_root->filePath("blocked/session.dpapi"), record()));
    }

    void ignoresAlteredOrForeignFiles_data()
    {
        QTest::addColumn<QString>("change");
        QTest::newRow("first byte altered") << "byte:0";
        QTest::newRow("middle byte altered") << "byte:mid";
        QTest::newRow("last byte altered") << "byte:last";
        QTest::newRow("truncated") << "truncate";
        QTest::newRow("plain JSON, never sealed") << "plain";
        QTest::newRow("another user's key") << "other-key";
        QTest::newRow("empty file") << "empty";
    }

    void ignoresAlteredOrForeignFiles()
    {
        QFETCH(QString, change);
        QVERIFY(saveStoredSession(m_path, record()));
        QByteArray bytes = readFile(m_path);
        if (change.startsWith("byte:")) {
            // For a file of 101 bytes the three rows alter index 0, 50 and 100.
            const qsizetype at = change == "byte:0" ? 0 : change == "byte:mid" ? bytes.size() / 2 : bytes.size() - 1;
            // Flipping one bit always gives a different byte and keeps the file size, so only the
            // content can give the change away.
            bytes[at] = char(bytes[at] ^ 0x20);
        } else if (change == "truncate") {
            bytes.chop(1);
        } else if (change == "plain") {
            bytes = QJsonDocument(validJson()).toJson(QJsonDocument::Compact);
        } else if (change == "empty") {
            bytes.clear();
        }
        QVERIFY(writeFile(m_path, bytes));
        // For this row the bytes were written back unchanged. With the keys folder gone, the key
        // that sealed them no longer exists.
        if (change == "other-key")
            QVERIFY(QDir(QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) + "/keys").removeRecursively());
        QVERIFY(loadStoredSession(m_path).isEmpty());
    }

    void appliesEveryFieldRule_data()
    {
        QTest::addColumn<QJsonObject>("json");
        QTest::addColumn<bool>("accepted");
        // Changes one key of the valid object and leaves the others alone, so a refused row has a
        // single cause. Undefined stands for a key that is absent.
        const auto with = [](const char* key, const QJsonValue& value) {
            QJsonObject object = validJson();
            if (value.isUndefined())
                object.remove(key);
            else
                object.insert(key, value);
            return object;
        };
        // Without this row the refusals below could all pass for a shared reason, such as a file
        // that never opens.
        QTest::newRow("valid") << validJson() << true;
        QTest::newRow("origin with trailing slash") << with("origin", "http://127.0.0.1:47800/") << false;
        QTest::newRow("other origin") << with("origin", "https://api.example.test") << false;
        QTest::newRow("no origin") << with("origin", QJsonValue::Undefined) << false;
        QTest::newRow("refresh token 42 bytes") << with("refresh_token", QString(42, 'r')) << false;
        QTest::newRow("refresh token 44 bytes") << with("refresh_token", QString(44, 'r')) << false;
        QTest::newRow("empty refresh token") << with("refresh_token", "") << true;
        // Text made of digits is read as the number, and the test expects 42 from it as from the
        // plain number.
        QTest::newRow("user id as digits") << with("user_id", "42") << true;
        QTest::newRow("user id 0") << with("user_id", 0) << false;
        QTest::newRow("negative user id") << with("user_id", -5) << false;
        QTest::newRow("negative user id as text") << with("user_id", "-5") << false;
        QTest::newRow("user id with letters") << with("user_id", "42a") << false;
        QTest::newRow("fractional user id") << with("user_id", 42.5) << false;
        QTest::newRow("empty token") << with("token", "") << false;
        QTest::newRow("token too long") << with("token", QString(16385, 't')) << false;
        QTest::newRow("token not text") << with("token", 12) << false;
    }

    void appliesEveryFieldRule()
    {
        QFETCH(QJsonObject, json);
        QFETCH(bool, accepted);
        QVERIFY(writeFile(m_path, sealedJson(json)));
        const StoredSession loaded = loadStoredSession(m_path);
        QCOMPARE(!loaded.isEmpty(), accepted);
        if (accepted) {
            QCOMPARE(loaded.userId, 42);
            QCOMPARE(loaded.token, QByteArray("access-token"));
        }
    }

    void sizeLimitAtItsEdge()
    {
        // Pad the sealed JSON with an extra key until the file is exactly the limit, then one byte over.
        QJsonObject object = validJson();
        object.insert("pad", "");
        // With an empty pad this is the size of all the rest. Each 'p' adds one byte to the JSON
        // and to the sealed file: if base were 300, 65236 of them would give 65536. The size check
        // below confirms that sealing adds a constant amount.
        const qsizetype base = sealedJson(object).size();
        object.insert("pad", QString(65536 - base, 'p'));
        const QByteArray atLimit = sealedJson(object);
        QCOMPARE(atLimit.size(), 65536);
        QVERIFY(writeFile(m_path, atLimit));
        // This also shows that an unknown key such as "pad" does not make the file invalid.
        QCOMPARE(loadStoredSession(m_path), record());

        object.insert("pad", QString(65537 - base, 'p'));
        QVERIFY(writeFile(m_path, sealedJson(object)));
        QVERIFY(loadStoredSession(m_path).isEmpty());
    }

    void removal()
    {
        // Removing a file that is not there counts as success, so a caller need not check first.
        QVERIFY(removeStoredSession(m_path));  // never existed
        QVERIFY(saveStoredSession(m_path, record()));
        QVERIFY(removeStoredSession(m_path));
        QVERIFY(!QFile::exists(m_path));
        QVERIFY(loadStoredSession(m_path).isEmpty());
    }

private:
    // Declared before m_data, so that it is also destroyed after it.
    std::unique_ptr<QTemporaryDir> m_root;
    std::unique_ptr<ScopedEnv> m_data;
    QString m_path;
};

ZORAVI_TEST_GUILESS_MAIN(TestStoredSession)
#include "tst_stored_session.moc"
