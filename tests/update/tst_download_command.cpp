// The package download's command line: https only and no redirects, whatever the user's curlrc says; plain http
// only for the loopback development service this build talks to.
#include "account/service_url.h"
#include "support/test_main.h"
#include "update/download_command.h"

#include <QTest>

using namespace zoravi;

class DownloadCommandTest : public QObject {
    Q_OBJECT

private slots:
    void argumentsInOrder_data()
    {
        QTest::addColumn<QUrl>("url");
        QTest::addColumn<QString>("protocols");
        QTest::newRow("service host") << QUrl("https://updates.example.com/desktop-updates/a%20b.zip") << "=https";
        // Plain http only in a build for the loopback development service.
        QTest::newRow("loopback service") << QUrl("http://127.0.0.1:47811/desktop-updates/a.zip")
                                          << (account::isLoopbackDevelopmentService() ? "=http" : "=https");
        // An https address keeps https only, also in a loopback build.
        QTest::newRow("https on loopback") << QUrl("https://127.0.0.1:47811/desktop-updates/a.zip") << "=https";
    }

    void argumentsInOrder()
    {
        QFETCH(QUrl, url);
        QFETCH(QString, protocols);
        const QStringList arguments = update::curlArguments(url, 1234567, "/tmp/job-x/package.zip");
        QCOMPARE(arguments, (QStringList{ "-q", "--fail", "--silent", "--show-error", "--proto", protocols,
                                          "--max-redirs", "0", "--connect-timeout", "15", "--max-time", "900",
                                          "--max-filesize", "1234567", "--output", "/tmp/job-x/package.zip", "--url",
                                          QString::fromLatin1(url.toEncoded()) }));
    }
};

ZORAVI_TEST_GUILESS_MAIN(DownloadCommandTest)
#include "tst_download_command.moc"
