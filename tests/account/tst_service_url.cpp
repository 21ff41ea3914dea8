/*
 * Decides, by a table of addresses, which base URLs the account code accepts. Each row is judged
 * twice: by the whole rule, and by its first clause alone, which looks at scheme, host and origin
 * but not at user info, query or fragment. A second test pins the address built in by default and
 * what counts as the loopback development service.
 */
#include "account/service_url.h"
#include "support/test_main.h"

#include <QTest>

using namespace zoravi::account;

class TestServiceUrl : public QObject {
    Q_OBJECT

private slots:
    void wholeRule_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("allowed");
        QTest::addColumn<bool>("firstClause");
        QTest::newRow("loopback with port") << "http://127.0.0.1:47800" << true << true;
        QTest::newRow("loopback with path") << "http://127.0.0.1:1/some/path" << true << true;
        QTest::newRow("loopback without port") << "http://127.0.0.1" << true << true;
        QTest::newRow("service origin") << "https://api.example.test" << true << true;
        // The service address has to match exactly; even a trailing slash makes it another
        // address. Loopback addresses may carry a path.
        QTest::newRow("service with trailing slash") << "https://api.example.test/" << false << false;
        QTest::newRow("service with path") << "https://api.example.test/v1" << false << false;
        QTest::newRow("service over http") << "http://api.example.test" << false << false;
        QTest::newRow("localhost") << "http://localhost:47800" << false << false;
        QTest::newRow("https on loopback") << "https://127.0.0.1:47800" << false << false;
        QTest::newRow("other loopback address") << "http://127.0.0.2:47800" << false << false;
        // This row and the next two pass the first clause and are refused only by the rest of the
        // rule.
        QTest::newRow("loopback with user info") << "http://user@127.0.0.1:47800" << false << true;
        QTest::newRow("loopback with query") << "http://127.0.0.1:47800?x=1" << false << true;
        QTest::newRow("loopback with fragment") << "http://127.0.0.1:47800#f" << false << true;
        QTest::newRow("empty") << "" << false << false;
    }

    void wholeRule()
    {
        QFETCH(QString, url);
        QFETCH(bool, allowed);
        QFETCH(bool, firstClause);
        // Passed in explicitly, so the table does not depend on the address the build was
        // configured with.
        const QUrl compiledIn(QStringLiteral("https://api.example.test"));
        QCOMPARE(isAllowedBaseUrl(QUrl(url), compiledIn), allowed);
        QCOMPARE(isLocalOrServiceUrl(QUrl(url), compiledIn), firstClause);
    }

    void compiledInValueIsTheLoopbackDevelopmentOrigin()
    {
        // The default build talks to the local development service.
        QCOMPARE(serviceBaseUrlText(), QStringLiteral("http://127.0.0.1:47800"));
        QVERIFY(isAllowedBaseUrl(serviceBaseUrl()));
        QVERIFY(isLoopbackDevelopmentService());
        QVERIFY(!isLoopbackDevelopmentService(QUrl("https://api.example.test")));
        // Allowed as a base URL, yet not the development service, because the port is missing.
        QVERIFY(!isLoopbackDevelopmentService(QUrl("http://127.0.0.1")));
        QVERIFY(!isLoopbackDevelopmentService(QUrl("http://localhost:47800")));
    }
};

ZORAVI_TEST_GUILESS_MAIN(TestServiceUrl)
#include "tst_service_url.moc"
