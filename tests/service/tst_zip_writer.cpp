// The service's ZIP writer under the locale a user without LANG gets: entry names go out as UTF-8 and carry the
// UTF-8 flag in both headers, so that every reader takes them as the names given. Checked on the archive's bytes,
// which no reader's own locale can change.
#include "service/jobs/zip_writer.h"
#include "support/scoped_locale.h"
#include "support/test_main.h"

#include <QFile>
#include <QMap>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <algorithm>

using namespace zoravi::service;

namespace {

constexpr quint16 FlagUtf8 = 0x0800;

// What one entry says about itself in its two places. Both are kept because a reader may go by
// either header, so a flag set in only one of them must show.
struct StoredName {
    quint16 centralFlags = 0;
    quint16 localFlags = 0;
    QByteArray localName;
};

// Neither helper checks bounds: the caller must know that the bytes from `at` on lie inside the
// array.
quint16 le16(const QByteArray& bytes, qsizetype at) { return qFromLittleEndian<quint16>(bytes.constData() + at); }
quint32 le32(const QByteArray& bytes, qsizetype at) { return qFromLittleEndian<quint32>(bytes.constData() + at); }

// The central directory's names with the flags of both headers; empty when the archive's frame is not sound.
QMap<QByteArray, StoredName> storedNames(const QByteArray& zip)
{
    QMap<QByteArray, StoredName> names;
    // Searched from the back, since the end record closes the archive and the same four bytes may
    // turn up earlier in the packed data. Its fixed part is 22 bytes long.
    const qsizetype end = zip.lastIndexOf(QByteArray("PK\x05\x06", 4));
    if (end < 0 || end + 22 > zip.size())
        return names;
    const int count = le16(zip, end + 10);
    qsizetype at = le32(zip, end + 16);
    for (int i = 0; i < count; ++i) {
        // The fixed part of a central header is 46 bytes and must end before the end record. A bad
        // signature drops the names gathered so far, so a half-read directory cannot pass for a
        // whole one.
        if (at + 46 > end || le32(zip, at) != 0x02014b50)
            return {};
        const quint16 nameSize = le16(zip, at + 28);
        const qsizetype local = le32(zip, at + 42);
        if (local + 30 > zip.size() || le32(zip, local) != 0x04034b50)
            return {};
        StoredName stored { le16(zip, at + 8), le16(zip, local + 6), zip.mid(local + 30, le16(zip, local + 26)) };
        // A name stored twice takes one place in the map, so the size check in the test then comes
        // out short.
        names.insert(zip.mid(at + 46, nameSize), stored);
        // The name, the extra field and the comment follow the fixed part. For "plain.txt" with
        // neither of the other two, the next header is 46 + 9 = 55 bytes on.
        at += 46 + nameSize + le16(zip, at + 30) + le16(zip, at + 32);
    }
    return names;
}

}  // namespace

class TestZipWriter : public QObject {
    Q_OBJECT

private slots:
    void namesAreUtf8AndFlagged_data()
    {
        QTest::addColumn<QByteArray>("locale");
        QTest::newRow("UTF-8 locale") << QByteArray("C.UTF-8");
        QTest::newRow("POSIX locale, as without LANG") << QByteArray("C");
    }

    void namesAreUtf8AndFlagged()
    {
        QFETCH(QByteArray, locale);
        QTemporaryDir dir;
        QFile content(dir.filePath("content"));
        QVERIFY(content.open(QIODevice::WriteOnly) && content.write("plate") == 5);
        content.close();
        // Two names outside ASCII, one of them inside a folder, and one plain name. All three
        // members share one content file, as only the names matter here.
        const QStringList names = { QStringLiteral("布料-C.tif"), QStringLiteral("图案/读我.txt"),
                                    QStringLiteral("plain.txt") };
        QList<ZipMember> members;
        for (const QString& name : names)
            members.append({ name, content.fileName() });

        const QString target = dir.filePath("out.zip");
        QString error;
        {
            const zoravi::test::ScopedLocale scopedLocale(locale.constData());
            QVERIFY(scopedLocale.valid());
            QVERIFY2(writeZip(members, target, &error), qPrintable(error));
        }
        QFile zip(target);
        QVERIFY(zip.open(QIODevice::ReadOnly));
        const QMap<QByteArray, StoredName> stored = storedNames(zip.readAll());
        // Equal counts, together with the lookup of each name below, rule out both missing and
        // additional entries.
        QCOMPARE(stored.size(), names.size());
        for (const QString& name : names) {
            const QByteArray utf8 = name.toUtf8();
            QVERIFY2(stored.contains(utf8), utf8.constData());
            const StoredName& entry = stored.value(utf8);
            QCOMPARE(entry.localName, utf8);
            // An ASCII name has the same bytes in UTF-8 as in the usual code pages, so the flag is
            // not demanded for it.
            const bool ascii = std::all_of(utf8.cbegin(), utf8.cend(), [](char c) { return uchar(c) < 0x80; });
            if (!ascii) {
                QVERIFY2(entry.centralFlags & FlagUtf8, utf8.constData());
                QVERIFY2(entry.localFlags & FlagUtf8, utf8.constData());
            }
        }
    }
};

ZORAVI_TEST_GUILESS_MAIN(TestZipWriter)
#include "tst_zip_writer.moc"
