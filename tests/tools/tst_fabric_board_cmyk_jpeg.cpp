// The CMYK JPEG decoder of the fabric boards: rows are handed over only at the size the caller sized its buffer
// for, so a file that changed since its header was read can never write past that buffer; data that libjpeg reports
// lost ends the decode instead of going on in grey.
#include "support/jpeg_writer.h"
#include "support/test_main.h"
#include "support/tone_files.h"
#include "tools/fabric_board_cmyk_jpeg.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <vector>

using namespace zoravi;
using namespace zoravi::test;

class FabricBoardCmykJpegTest : public QObject {
    Q_OBJECT

private slots:
    void rowsMatchTheExpectedSize_data()
    {
        QTest::addColumn<QSize>("expected");
        QTest::addColumn<bool>("decodes");
        QTest::newRow("the file's size") << QSize(24, 16) << true;
        QTest::newRow("narrower buffer") << QSize(16, 16) << false;
        QTest::newRow("wider buffer") << QSize(32, 16) << false;
        QTest::newRow("fewer rows") << QSize(24, 8) << false;
        QTest::newRow("more rows") << QSize(24, 32) << false;
        QTest::newRow("empty") << QSize(0, 0) << false;
        QTest::newRow("invalid") << QSize(-1, -1) << false;
    }

    void rowsMatchTheExpectedSize()
    {
        QFETCH(QSize, expected);
        QFETCH(bool, decodes);
        QTemporaryDir dir;
        JpegFixture fixture;
        fixture.components = 4;
        fixture.width = 24;
        fixture.height = 16;
        const QString path = dir.filePath(QStringLiteral("cmyk.jpg"));
        QCOMPARE(writeJpeg(path, fixture), QString());
        CmykJpegHeader header;
        QVERIFY(readCmykJpegHeader(path, &header));
        QCOMPARE(header.size, QSize(24, 16));

        // A buffer of exactly the expected size: rows outside it would be caught by the sanitizers as well.
        const qsizetype rowBytes = qsizetype(std::max(expected.width(), 0)) * 4;
        std::vector<uint8_t> buffer(size_t(rowBytes * std::max(expected.height(), 0)));
        int rows = 0;
        bool inside = true;
        const bool decoded = decodeCmykJpeg(path, expected, nullptr, [&](int y, const uint8_t* line) {
            inside = inside && y == rows && y < expected.height();
            if (inside)
                std::copy_n(line, rowBytes, buffer.begin() + y * rowBytes);
            ++rows;
            return true;
        });
        QCOMPARE(decoded, decodes);
        QVERIFY(inside);
        QCOMPARE(rows, decodes ? 16 : 0);
    }

    // The file replaced by a larger one between the header read and the decode: refused, nothing handed over.
    void fileReplacedAfterItsHeaderWasRead()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("cmyk.jpg"));
        JpegFixture small;
        small.components = 4;
        small.width = 8;
        small.height = 8;
        QCOMPARE(writeJpeg(path, small), QString());
        CmykJpegHeader header;
        QVERIFY(readCmykJpegHeader(path, &header));

        JpegFixture large = small;
        large.width = 4000;
        large.height = 9;
        QVERIFY(QFile::remove(path));
        QCOMPARE(writeJpeg(path, large), QString());
        int rows = 0;
        QVERIFY(!decodeCmykJpeg(path, header.size, nullptr, [&](int, const uint8_t*) {
            ++rows;
            return true;
        }));
        QCOMPARE(rows, 0);
    }

    // Cut short, or cut and closed with an end marker so that the stream's structure looks whole: libjpeg reports
    // the missing scan data, and the decode fails rather than handing over grey rows.
    void lostDataEndsTheDecode()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("cmyk.jpg"));
        const QSize size(300, 200);
        QCOMPARE(writeToneFile(path, ToneFile::CmykJpeg, size), QString());
        const auto rowsOf = [&] {
            int rows = 0;
            const bool decoded = decodeCmykJpeg(path, size, nullptr, [&](int, const uint8_t*) {
                ++rows;
                return true;
            });
            return decoded ? rows : -1;
        };
        QCOMPARE(rowsOf(), 200);

        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QByteArray kept = file.read(file.size() / 2);
        QVERIFY(file.resize(kept.size()));
        QCOMPARE(rowsOf(), -1);
        if (kept.endsWith('\xff'))
            kept.chop(1);
        QVERIFY(file.resize(kept.size()) && file.seek(kept.size()) && file.write("\xff\xd9", 2) == 2);
        file.close();
        QCOMPARE(rowsOf(), -1);
    }
};

ZORAVI_TEST_MAIN(FabricBoardCmykJpegTest)
#include "tst_fabric_board_cmyk_jpeg.moc"
