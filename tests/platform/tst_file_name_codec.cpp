/*
 * Checks that file names survive the trip from raw bytes to QString and back even when they are
 * not valid UTF-8, which a Unix file name need not be. Each round-trip row says whether its bytes
 * are valid; that flag decides whether the decoded name must equal Qt's own reading or must be one
 * that Qt encodes differently. The later tests pass decoded names on, to displayFileName for a
 * readable text and to openForReading for files on disk.
 */
#include "platform/file_name_codec.h"
#include "support/raw_names.h"
#include "support/test_main.h"

#include <QFile>
#include <QStringDecoder>
#include <QTemporaryDir>
#include <QTest>

using namespace zoravi;
using namespace zoravi::platform;

class TestFileNameCodec : public QObject {
    Q_OBJECT

private slots:
    void roundTripsEveryByteString_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("valid");
        QTest::newRow("ascii") << QByteArray("plain name.tif") << true;
        QTest::newRow("utf-8 chinese") << QByteArray("图案 v2.psd") << true;
        QTest::newRow("utf-8 four bytes") << QByteArray("\xF0\x9F\x8C\xB8 bloom.png") << true;
        // Qt's own decoding drops a leading mark; the name keeps it.
        QTest::newRow("byte order marks") << QByteArray("\xEF\xBB\xBF\xEF\xBB\xBFlead.png") << true;
        QTest::newRow("mark after a kept byte") << QByteArray("\xFF\xEF\xBB\xBFx") << false;
        QTest::newRow("gbk") << (test::gbkPattern + " floral.tif") << false;
        QTest::newRow("latin-1") << QByteArray("caf\xE9.png") << false;
        QTest::newRow("lone continuation") << QByteArray("a\x80z") << false;
        // C0 AF spells the slash 0x2F in two bytes. UTF-8 forbids such long forms, so the name
        // must come back with both bytes and not with a separator.
        QTest::newRow("overlong slash") << QByteArray("x\xC0\xAFy") << false;
        QTest::newRow("encoded surrogate") << QByteArray("\xED\xA0\x80") << false;
        // The four bytes work out to 0x110000, one past the last code point.
        QTest::newRow("above U+10FFFF") << QByteArray("\xF4\x90\x80\x80") << false;
        QTest::newRow("cut sequence at the end") << QByteArray("name\xE5\x9B") << false;
        QTest::newRow("four-byte char, then a kept byte") << QByteArray("\xF0\x90\x80\x80\x80") << false;
        // In rising order no lead byte is followed by a continuation byte, so none of the 128
        // bytes is part of a valid character.
        QTest::newRow("every high byte") << [] {
            QByteArray all;
            for (int b = 0x80; b <= 0xFF; ++b)
                all.append(char(b));
            return all;
        }() << false;
    }

    void roundTripsEveryByteString()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, valid);
        const QString decoded = decodeFileName(bytes);
        QCOMPARE(encodeFileName(decoded), bytes);
        QCOMPARE(hasKeptBytes(decoded), !valid);
        if (valid) {
            // Without the flag the expected string would lack the first of the two marks in the
            // "byte order marks" row.
            QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
            QCOMPARE(decoded, QString(utf8.decode(bytes)));
        } else {
            // Qt's own conversion loses what the codec keeps: the reason this codec exists.
            QVERIFY(QFile::encodeName(decoded) != bytes);
        }
    }

    void distinctBytesStayDistinct()
    {
        const QString gbk = decodeFileName(test::gbkPattern);
        // CD BC is valid UTF-8 (U+037C), so only B0 and B9 are stray here; replacing stray bytes
        // with one fixed character would lose which they were.
        const QString other = decodeFileName(QByteArrayLiteral("\xCD\xBC\xB0\xB9"));
        QVERIFY(gbk != other);
        // What Qt itself reads from bad bytes is the replacement character, which is a real name of its own.
        QVERIFY(gbk != QString::fromUtf8(test::gbkPattern));
    }

    void readableDisplay_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("shown");
        QTest::newRow("valid name unchanged") << QByteArray("图案.tif") << QStringLiteral("图案.tif");
        QTest::newRow("gbk name in Chinese") << (test::gbkPattern + " floral.tif") << QStringLiteral("图案 floral.tif");
        // Folder and file use different encodings, so one choice for the whole path would garble
        // one of them.
        QTest::newRow("gbk folder, utf-8 file") << ("/home/" + test::gbkPattern + "/图案.png")
                                                << QStringLiteral("/home/图案/图案.png");
        QTest::newRow("undecodable bytes") << QByteArray("a\x80\xFFz.png")
                                           << QStringLiteral("a\uFFFD\uFFFDz.png");
    }

    void readableDisplay()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, shown);
        QCOMPARE(displayFileName(decodeFileName(bytes)), shown);
    }

    void opensTheExactFile()
    {
        test::RawTemporaryDir dir;
        const QByteArray folder = QFile::encodeName(dir.path());
        const QByteArray raw = folder + '/' + test::gbkFlower + ".txt";
        QVERIFY(test::writeRawFile(raw, "petals"));
        // A file whose name Qt would read the same way must not be what is opened.
        QVERIFY(test::writeRawFile(QFile::encodeName(QString::fromUtf8(raw)), "impostor"));

        QFile file;
        QVERIFY(openForReading(file, decodeFileName(raw)));
        QCOMPARE(file.readAll(), QByteArray("petals"));
        // The QFile is still open on the petals file here; the next check shows that a failed call
        // does not leave it open.
        QVERIFY(!openForReading(file, decodeFileName(folder + "/missing.txt")));
        QVERIFY(!file.isOpen());
        QVERIFY(!openForReading(file, dir.path()));  // a folder is no file to read
    }
};

ZORAVI_TEST_GUILESS_MAIN(TestFileNameCodec)
#include "tst_file_name_codec.moc"
