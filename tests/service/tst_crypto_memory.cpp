#include "service/base/credentials.h"
#include "service/base/crypto_memory.h"
#include "support/test_main.h"

#include <QTest>

#include <openssl/evp.h>

#include <thread>
#include <vector>

using namespace zoravi::service;

namespace {

// RFC 7914's second scrypt vector: "password", "NaCl", N = 1024, r = 8, p = 16 (a work area of about 1 MiB).
QByteArray rfcVector()
{
    QByteArray out(64, '\0');
    const QByteArray password("password");
    const QByteArray salt("NaCl");
    if (EVP_PBE_scrypt(password.constData(), std::size_t(password.size()),
                       reinterpret_cast<const unsigned char*>(salt.constData()), std::size_t(salt.size()), 1024, 8, 16,
                       0, reinterpret_cast<unsigned char*>(out.data()), std::size_t(out.size()))
        != 1)
        return {};
    return out.toHex();
}

const QByteArray RfcExpected = "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b3731622eaf30d92e22a388"
                               "6ff109279d9830dac727afb94a83ee6d8360cbdfa2cc0640";

}  // namespace

class TestCryptoMemory : public QObject {
    Q_OBJECT

private slots:
    // Runs first: the allocation functions can only be replaced before OpenSSL allocates anything.
    void initTestCase() { QVERIFY(keepLargeCryptoBlocks(std::size_t(512) << 10, 2)); }

    void aKeptAreaIsReusedAndHashesStayRight()
    {
        const CryptoBlockCounts before = cryptoBlockCounts();
        // The same area, dirty from the previous hash, gives the published answer each time.
        for (int i = 0; i < 3; ++i)
            QCOMPARE(rfcVector(), RfcExpected);
        const QString stored = hashPassword(QStringLiteral("密码 with spaces"), { 10, 8, 1 });
        QVERIFY(verifyPassword(QStringLiteral("密码 with spaces"), stored));
        QVERIFY(!verifyPassword(QStringLiteral("密码 with space"), stored));
        const CryptoBlockCounts after = cryptoBlockCounts();
        QCOMPARE(after.maps - before.maps, quint64(1));
        QCOMPARE(after.inUse, 0);
    }

    void concurrentHashesShareAtMostTheLimit()
    {
        const QString stored = hashPassword(QStringLiteral("pw"), { 10, 8, 1 });
        std::vector<std::thread> threads;
        std::vector<int> right(6, 0);
        for (int i = 0; i < 6; ++i) {
            threads.emplace_back([&, i] {
                for (int round = 0; round < 4; ++round)
                    right[std::size_t(i)] += verifyPassword(QStringLiteral("pw"), stored) ? 1 : 0;
            });
        }
        for (std::thread& thread : threads)
            thread.join();
        // Hashes beyond the kept areas fall back to malloc and are right all the same.
        for (int count : right)
            QCOMPARE(count, 4);
        const CryptoBlockCounts counts = cryptoBlockCounts();
        QVERIFY(counts.mapped <= 2);
        QCOMPARE(counts.inUse, 0);
    }

    void idleAreasAreReturned()
    {
        QCOMPARE(rfcVector(), RfcExpected);
        QVERIFY(cryptoBlockCounts().mapped >= 1);
        releaseIdleCryptoBlocks();  // used since the last call: kept
        QVERIFY(cryptoBlockCounts().mapped >= 1);
        releaseIdleCryptoBlocks();  // unused since: returned
        QCOMPARE(cryptoBlockCounts().mapped, 0);
        const quint64 maps = cryptoBlockCounts().maps;
        QCOMPARE(rfcVector(), RfcExpected);
        QCOMPARE(cryptoBlockCounts().maps, maps + 1);
    }
};

ZORAVI_TEST_GUILESS_MAIN(TestCryptoMemory)
#include "tst_crypto_memory.moc"
