/*
 * Checks password hashing and token creation from the outside: a stored hash has to accept its own
 * password and refuse near misses, damaged hash strings must end in a plain refusal, and tokens
 * must keep a fixed form.
 */
#include "service/base/credentials.h"
#include "support/test_main.h"

#include <QRegularExpression>
#include <QTest>

using namespace zoravi::service;

class TestCredentials : public QObject {
    Q_OBJECT

private slots:
    void passwordHashes()
    {
        const QString stored = hashPassword(QStringLiteral("密码 with spaces"));
        QVERIFY(stored.startsWith(QStringLiteral("scrypt$15$8$1$")));
        QVERIFY(!stored.contains(QStringLiteral("密码")));
        QVERIFY(verifyPassword(QStringLiteral("密码 with spaces"), stored));
        QVERIFY(!verifyPassword(QStringLiteral("密码 with space"), stored));
        QVERIFY(!verifyPassword(QString(), stored));
        // A fresh salt each time.
        QVERIFY(hashPassword(QStringLiteral("same"), { 10, 8, 1 }) != hashPassword(QStringLiteral("same"), { 10, 8, 1 }));
    }

    void malformedStoredHashesNeverMatch_data()
    {
        // Qt Test runs this _data function first, then the test of the same name once for each
        // row.
        QTest::addColumn<QString>("stored");
        // Log2 cost 10 means N = 1024, cheap enough to repeat.
        const QString good = hashPassword(QStringLiteral("pw"), { 10, 8, 1 });
        QStringList fields = good.split('$');
        QTest::newRow("empty") << QString();
        QTest::newRow("other scheme") << QString(good).replace("scrypt", "bcrypt");
        QTest::newRow("missing field") << fields.mid(0, 5).join('$');
        QStringList huge = fields;
        // As a log2 cost, 40 with r = 8 asks for 128 * 8 * 2^40 bytes, so it has to be refused
        // before any hashing starts.
        huge[1] = "40";
        QTest::newRow("absurd cost") << huge.join('$');
        QStringList shortHash = fields;
        // Valid Base64, but only three bytes long.
        shortHash[5] = "AAAA";
        QTest::newRow("short hash") << shortHash.join('$');
        QStringList otherHash = fields;
        otherHash[5] = QString::fromLatin1(QByteArray(32, 'x').toBase64());
        QTest::newRow("other hash") << otherHash.join('$');
    }

    void malformedStoredHashesNeverMatch()
    {
        QFETCH(QString, stored);
        QVERIFY(!verifyPassword(QStringLiteral("pw"), stored));
    }

    void tokens()
    {
        const QByteArray a = newToken();
        const QByteArray b = newToken();
        QCOMPARE(a.size(), 43);
        QVERIFY(QRegularExpression("^[A-Za-z0-9_-]{43}$").match(QString::fromLatin1(a)).hasMatch());
        QVERIFY(a != b);
        QCOMPARE(tokenHash(a).size(), 64);
        // The published SHA-256 vector for "abc" pins tokenHash() to plain SHA-256 in lower-case
        // hex.
        QCOMPARE(tokenHash("abc"), QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    }
};

ZORAVI_TEST_GUILESS_MAIN(TestCredentials)
#include "tst_credentials.moc"
