// The payload descriptor's rules: ids, safe names, JSON forms, the partial path, kinds and capability tags.
#include "transfer/payload/file.h"

#include "support/temp_env.h"
#include "support/test_main.h"

#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

using namespace zoravi::transfer;

// QtTest runs a slot ending in _data first and then calls its partner once per row. The slots
// share no state, so each can be changed or run by itself.
class TestFile : public QObject {
    Q_OBJECT

private slots:
    // An id is exactly 32 characters of lowercase hex. The rows "upper", "blank" and "g" have the
    // right length, so only the check of the characters can reject them.
    void validIds_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::newRow("32 lower hex") << QString(32, QLatin1Char('a')) << true;
        QTest::newRow("digits") << QStringLiteral("0123456789abcdef0123456789abcdef") << true;
        QTest::newRow("31") << QString(31, QLatin1Char('a')) << false;
        QTest::newRow("33") << QString(33, QLatin1Char('a')) << false;
        QTest::newRow("upper") << QStringLiteral("0123456789ABCDEF0123456789abcdef") << false;
        QTest::newRow("blank") << QString(31, QLatin1Char('a')) + QLatin1Char(' ') << false;
        // A pattern that ends in "$" also matches before a final line feed, so this row fails if
        // the id check is written that way.
        QTest::newRow("line feed") << QString(32, QLatin1Char('a')) + QLatin1Char('\n') << false;
        QTest::newRow("g") << QString(31, QLatin1Char('a')) + QLatin1Char('g') << false;
        QTest::newRow("empty") << QString() << false;
    }
    void validIds()
    {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        QCOMPARE(isValidId(text), valid);
    }

    void safeNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("expected");
        const QString stem300 = QString(295, QLatin1Char('n'));
        QTest::newRow("forbidden") << QStringLiteral("x?y:z.txt") << QStringLiteral("x_y_z.txt");
        // Nine forbidden characters and a tab become ten underscores: each is replaced by itself,
        // and runs are not merged.
        QTest::newRow("all nine and a tab") << QStringLiteral("<>:\"/\\|?*\tz") << QStringLiteral("__________z");
        QTest::newRow("trailing dots and blanks") << QStringLiteral("a. . .") << QStringLiteral("a");
        QTest::newRow("only dots") << QStringLiteral("....") << QStringLiteral("file");
        QTest::newRow("empty") << QString() << QStringLiteral("file");
        // Windows device names get a leading underscore, whatever their case and even with a
        // suffix behind them. COM10 and console stay as they are, because the whole stem has to
        // match.
        QTest::newRow("nul") << QStringLiteral("nul") << QStringLiteral("_nul");
        QTest::newRow("LPT1.log") << QStringLiteral("LPT1.log") << QStringLiteral("_LPT1.log");
        QTest::newRow("con.txt") << QStringLiteral("con.txt") << QStringLiteral("_con.txt");
        QTest::newRow("COM10") << QStringLiteral("COM10") << QStringLiteral("COM10");
        QTest::newRow("console") << QStringLiteral("console") << QStringLiteral("console");
        QTest::newRow("leading blank kept") << QStringLiteral(" a") << QStringLiteral(" a");
        QTest::newRow("Chinese") << QStringLiteral("花型 样本.tif") << QStringLiteral("花型 样本.tif");
        // The suffix survives the cut and the stem pays for it: 240 - 5 leaves 235 letters before
        // ".tiff".
        QTest::newRow("300 with tiff") << stem300 + QStringLiteral(".tiff") << QString(235, QLatin1Char('n')) + QStringLiteral(".tiff");
        // 259 letters, a dot and 40 more make 300. A suffix this long is not kept, so the name is
        // cut to its first 240 letters.
        QTest::newRow("300 with long suffix")
            << QString(259, QLatin1Char('n')) + QLatin1Char('.') + QString(40, QLatin1Char('s'))
            << QString(240, QLatin1Char('n'));
        // A cut inside a surrogate pair drops the lone half.
        QString emoji;
        for (int i = 0; i < 150; ++i)
            emoji += QString::fromUcs4(U"\U0001F600");
        // With "a" in front, the pairs start at odd positions. A cut to 240 units would end on
        // position 239, the first half of a pair, so 239 remain; with ".png" the stem has room for
        // 236 and shrinks to 235 in the same way.
        const QString odd = QStringLiteral("a") + emoji;
        QTest::newRow("surrogate cut") << odd << odd.left(239);
        QTest::newRow("surrogate cut with suffix") << odd + QStringLiteral(".png") << odd.left(235) + QStringLiteral(".png");
    }
    void safeNames()
    {
        QFETCH(QString, name);
        QFETCH(QString, expected);
        QCOMPARE(safeName(name), expected);
        QVERIFY(safeName(name).size() <= 240);
    }

    void fromJsonReadsLeniently()
    {
        // 32 bytes give 43 base64 characters without padding and 44 with it, and both forms must
        // decode to the same key.
        const QByteArray key = QByteArray::fromHex("fbff00112233445566778899aabbccddeeff00112233445566778899aabbccfe");
        const QString unpadded = QString::fromLatin1(key.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
        const QString padded = QString::fromLatin1(key.toBase64(QByteArray::Base64UrlEncoding));
        QCOMPARE(unpadded.size(), 43);
        QCOMPARE(File::fromJson(QJsonObject{{"secret", unpadded}}).secret, key);
        QCOMPARE(File::fromJson(QJsonObject{{"secret", padded}}).secret, key);
        // The standard alphabet's "+" and "/" are skipped, so the key comes out different.
        const QString standard = QString::fromLatin1(key.toBase64());
        // Gives the next check its meaning: without either character the standard and the URL
        // alphabet would produce the same text.
        QVERIFY(standard.contains(QLatin1Char('+')) || standard.contains(QLatin1Char('/')));
        QVERIFY(File::fromJson(QJsonObject{{"secret", standard}}).secret != key);

        struct SizeCase {
            QJsonValue value;
            qint64 expected;
        };
        // A size may be a number or a decimal string. If it is missing, of another type, malformed
        // or too large for 64 bits, it reads as 0 and the rest of the object is still used. The
        // null case stands for a missing key, since the loop then leaves the field out.
        const SizeCase sizes[] = {{QJsonValue(1234), 1234}, {QJsonValue(QStringLiteral("1234")), 1234},
                                  {QJsonValue(), 0}, {QJsonValue(QJsonObject()), 0},
                                  {QJsonValue(QStringLiteral("12a")), 0}, {QJsonValue(1e30), 0}};
        for (const SizeCase& c : sizes) {
            QJsonObject object{{"id", "x"}};
            if (!c.value.isNull())
                object.insert("size", c.value);
            QCOMPARE(File::fromJson(object).size, c.expected);
        }
        // A path in the JSON is ignored, so the input cannot point the descriptor at a local file,
        // and the name has its forbidden characters replaced on the way in.
        const File file = File::fromJson(QJsonObject{{"id", "abc"}, {"path", "/etc/passwd"}, {"name", "a:b"}});
        QCOMPARE(file.name, QStringLiteral("a_b"));
        QVERIFY(file.path.isEmpty());
        QCOMPARE(File::fromJson(QJsonObject()).name, QStringLiteral("file"));
    }

    // toSource adds the local path, the modification time and, once it is set, the manifest, all
    // of which toJson leaves out. Neither writes the key, so a descriptor restored by fromSource
    // has an empty one.
    void jsonFormsNeverCarryTheSecret()
    {
        File file;
        file.id = QString(32, QLatin1Char('a'));
        file.name = QStringLiteral("a.png");
        file.path = QStringLiteral("/tmp/a.png");
        file.sha256 = QString(64, QLatin1Char('0'));
        file.secret = QByteArray(32, 'k');
        file.size = 12;
        file.modified = 99;
        const QJsonObject json = file.toJson();
        // QJsonObject returns its keys sorted, so this compares the exact set: a field added to
        // toJson fails here until it is listed.
        QCOMPARE(json.keys(), (QStringList{"id", "name", "sha256", "size"}));
        QVERIFY(!file.toSource().contains("manifest"));
        QVERIFY(!file.toSource().contains("secret"));
        file.manifest = QStringLiteral("/m.json");
        const QJsonObject source = file.toSource();
        QCOMPARE(source.keys(), (QStringList{"id", "manifest", "modified", "name", "path", "sha256", "size"}));
        const File back = File::fromSource(source);
        QCOMPARE(back.path, file.path);
        QCOMPARE(back.manifest, file.manifest);
        QCOMPARE(back.modified, 99);
        QCOMPARE(back.size, 12);
        QVERIFY(back.secret.isEmpty());
    }

    // The id becomes part of a file name, so one that breaks the id rule gives an empty path. A
    // caller has to check for that before using the result.
    void partialPathNeedsAValidId()
    {
        const QString id(32, QLatin1Char('b'));
        QCOMPARE(partialPath(QStringLiteral("/r"), id), QStringLiteral("/r/.zoravi-partial/") + id + QStringLiteral(".part"));
        QVERIFY(partialPath(QStringLiteral("/r"), id.toUpper()).isEmpty());
        QVERIFY(partialPath(QStringLiteral("/r"), QStringLiteral("../x")).isEmpty());
    }

    void kindBySuffix_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("stream");
        QTest::addColumn<bool>("folder");
        QTest::newRow("stream") << QStringLiteral("a.zoravi-file-v1") << true << false;
        QTest::newRow("stream plus one") << QStringLiteral("a.zoravi-file-v1x") << false << false;
        QTest::newRow("stream upper") << QStringLiteral("a.ZORAVI-FILE-V1") << false << false;
        QTest::newRow("folder1") << QStringLiteral("a.zoravi-folder-v1") << false << true;
        QTest::newRow("folder2") << QStringLiteral("a.zoravi-folder-v2") << false << true;
        QTest::newRow("plain") << QStringLiteral("photo.jpg") << false << false;
    }
    void kindBySuffix()
    {
        QFETCH(QString, name);
        QFETCH(bool, stream);
        QFETCH(bool, folder);
        File file;
        file.name = name;
        QCOMPARE(isStream(file), stream);
        QCOMPARE(isFolder(file), folder);
    }

    // Four tags of seven characters, leading space included, take 28 of the 80 allowed. A host of
    // 60 letters is therefore cut to 52, while one of 10 ends up at 38.
    void capabilityTags()
    {
        const QString host60 = QString(60, QLatin1Char('h'));
        const QString announced = announcedMachineName(host60);
        QCOMPARE(announced.size(), 80);
        QCOMPARE(announced, QString(52, QLatin1Char('h')) + " [ZVR1] [ZVS1] [ZVF2] [ZVF1]");
        QCOMPARE(announcedMachineName(QString(10, QLatin1Char('h'))).size(), 38);

        const PeerCapabilities all = readPeerName(announced);
        QVERIFY(all.reverseDirect && all.fileStream && all.folderStream && all.folderStream2);
        QCOMPARE(all.name, QString(52, QLatin1Char('h')));
        // Tags are found in another order too, but [ZVF1] does not turn folderStream on here. The
        // name is still freed of both tags.
        const PeerCapabilities old = readPeerName(QStringLiteral("pc [ZVF1] [ZVR1]"));
        QVERIFY(old.reverseDirect && !old.fileStream && !old.folderStream && !old.folderStream2);
        QCOMPARE(old.name, QStringLiteral("pc"));
        // A tag is removed together with the space before it, even in the middle of the text;
        // matching is case-sensitive, so the lowercase one stays.
        QCOMPARE(withoutTags(QStringLiteral("a [ZVS1]b [zvs1]")), QStringLiteral("ab [zvs1]"));
    }

    // The value of the variable is returned as given and nothing is created: the folder "x" must
    // still be absent after the call.
    void settingsPathFollowsTheEnvironment()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("x/transfer.ini"));
        zoravi::test::ScopedEnv env("ZORAVI_TRANSFER_SETTINGS", path.toUtf8());
        QCOMPARE(settingsPath(), path);
        QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("x"))));
    }
};

ZORAVI_TEST_GUILESS_MAIN(TestFile)
#include "tst_file.moc"
