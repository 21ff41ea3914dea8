// Diagnostic scopes: thread-local sinks, nesting, the per-scope cap, throwing sinks and secret-free records.
#include "support/test_main.h"
#include "transfer/link/diagnostic_scope.h"

#include <QJsonArray>
#include <QTest>

#include <stdexcept>
#include <thread>

using namespace zoravi::transfer;

namespace {

struct Collected {
    QList<QJsonObject> records;
    DiagnosticSink sink()
    {
        return [this](QJsonObject record) { records.append(std::move(record)); };
    }
};

}  // namespace

class TestDiagnosticScope : public QObject {
    Q_OBJECT

private slots:
    void noScopeDropsAndDoesNotCount()
    {
        diagnose("tcp_error", {});  // nothing installed: must simply return
        Collected collected;
        DiagnosticScope scope(collected.sink());
        for (int i = 0; i < 64; ++i)
            diagnose("direct_connect", {{QStringLiteral("attempt"), i}});
        QCOMPARE(collected.records.size(), 64);
    }

    void capNestingAndRestoredCount()
    {
        Collected outer;
        DiagnosticScope outerScope(outer.sink());
        for (int i = 0; i < 60; ++i)
            diagnose("direct_connect", {});
        {
            Collected inner;
            DiagnosticScope innerScope(inner.sink());
            for (int i = 0; i < 70; ++i)
                diagnose("tcp_error", {{QStringLiteral("attempt"), i + 1}});
            QCOMPARE(inner.records.size(), 64);
            QCOMPARE(inner.records.last().value(QStringLiteral("attempt")).toInt(), 64);
        }
        for (int i = 0; i < 10; ++i)
            diagnose("handshake_ok", {});
        QCOMPARE(outer.records.size(), 64);  // 60 before the inner scope, then 4 more
        QCOMPARE(outer.records.last().value(QStringLiteral("stage")).toString(), QStringLiteral("handshake_ok"));
    }

    void stageOverwritesCallerField()
    {
        Collected collected;
        DiagnosticScope scope(collected.sink());
        diagnose("receiver_prepare", {{QStringLiteral("stage"), QStringLiteral("forged")},
                                      {QStringLiteral("bytes"), 1048576}});
        QCOMPARE(collected.records.size(), 1);
        QCOMPARE(collected.records[0].value(QStringLiteral("stage")).toString(), QStringLiteral("receiver_prepare"));
        QCOMPARE(collected.records[0].value(QStringLiteral("bytes")).toInteger(), 1048576);
    }

    void throwingSinkDoesNotStopTheWriter()
    {
        int calls = 0;
        DiagnosticScope scope([&calls](QJsonObject) {
            ++calls;
            if (calls == 1)
                throw std::runtime_error("collector failed");
        });
        diagnose("tcp_error", {});
        diagnose("tcp_error", {});
        QCOMPARE(calls, 2);
    }

    void scopesArePerThread()
    {
        Collected here;
        DiagnosticScope scope(here.sink());
        std::thread other([] { diagnose("failure", {}); });
        other.join();
        QVERIFY(here.records.isEmpty());
    }

    void messagesAreCutTo240Units()
    {
        const QString text(300, QChar(0x4e2d));
        QCOMPARE(diagnosticMessage(text), text.left(240));
        QCOMPARE(text.size(), 300);
    }

    void recordsCarryNoSecrets_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain text stays") << QStringLiteral("直连数据校验失败，请重新发送")
                                          << QStringLiteral("直连数据校验失败，请重新发送");
        QTest::newRow("socket error stays") << QStringLiteral("Connection refused")
                                            << QStringLiteral("Connection refused");
        QTest::newRow("query string") << QStringLiteral("GET https://relay.example/v1/join?ticket=abc&x=1 failed")
                                      << QStringLiteral("GET https://relay.example/v1/join?[removed] failed");
        QTest::newRow("token pair") << QStringLiteral("refused token=s3cr3t, retry")
                                    << QStringLiteral("refused token=[removed], retry");
        QTest::newRow("json-ish key") << QStringLiteral("{\"access_token\": \"abc.def\"}")
                                      << QStringLiteral("{\"access_token\": [removed]}");
        QTest::newRow("bearer") << QStringLiteral("Authorization: Bearer abc.DEF-123")
                                << QStringLiteral("Authorization: [removed] [removed]");
        QTest::newRow("certificate")
            << QStringLiteral("ca -----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE----- end")
            << QStringLiteral("ca [removed] end");
        QTest::newRow("local paths") << QStringLiteral("无法写入 /home/ann/私人/图案.tif：磁盘已满 ('/tmp/x/y.part')")
                                     << QStringLiteral("无法写入 [removed]：磁盘已满 ('[removed]')");
        QTest::newRow("URL and relative paths stay")
            << QStringLiteral("GET http://127.0.0.1:47800/api/transfer 上传/下载 ./a/b 2/3")
            << QStringLiteral("GET http://127.0.0.1:47800/api/transfer 上传/下载 ./a/b 2/3");
        QTest::newRow("home path") << QStringLiteral("无法打开 ~/Downloads/图案.tif：权限不够")
                                   << QStringLiteral("无法打开 [removed]：权限不够");
        QTest::newRow("home folder alone") << QStringLiteral("接收文件夹 ~/Downloads 已满")
                                           << QStringLiteral("接收文件夹 [removed] 已满");
        QTest::newRow("folder names with blanks")
            << QStringLiteral("无法写入 /home/ann/My Designs/春季  2026/图案.tif，请重试")
            << QStringLiteral("无法写入 [removed]，请重试");
        QTest::newRow("home folder with a blank") << QStringLiteral("~/My Designs/ 不可写")
                                                  << QStringLiteral("[removed] 不可写");
        QTest::newRow("file URL with a blank") << QStringLiteral("open file:///home/ann/x y/z.tif failed")
                                               << QStringLiteral("open [removed] failed");
        QTest::newRow("blanks between texts with slashes stay") << QStringLiteral("上传/下载 1/2 ~/ a~/b")
                                                                << QStringLiteral("上传/下载 1/2 ~/ a~/b");
        QTest::newRow("unterminated key block") << QStringLiteral("-----BEGIN PRIVATE KEY-----\nMIIE")
                                                << QStringLiteral("[removed]");
    }
    void recordsCarryNoSecrets()
    {
        QFETCH(QString, message);
        QFETCH(QString, expected);
        Collected collected;
        DiagnosticScope scope(collected.sink());
        diagnose("failure", {{QStringLiteral("message"), message}, {QStringLiteral("socket_error"), 1}});
        QCOMPARE(collected.records.size(), 1);
        QCOMPARE(collected.records[0].value(QStringLiteral("message")).toString(), expected);
        QCOMPARE(collected.records[0].value(QStringLiteral("socket_error")).toInt(), 1);
    }

    void fieldsNamingSecretsAreDropped()
    {
        Collected collected;
        DiagnosticScope scope(collected.sink());
        diagnose("tcp_error", {{QStringLiteral("host"), QStringLiteral("10.0.0.2")},
                               {QStringLiteral("port"), 40000},
                               {QStringLiteral("secret"), QStringLiteral("kkkk")},
                               {QStringLiteral("grant"), QJsonObject{{QStringLiteral("token"), QStringLiteral("t")}}},
                               {QStringLiteral("extra"), QJsonArray{QJsonObject{{QStringLiteral("relay_token"), 1},
                                                                                {QStringLiteral("ok"), 2}}}}});
        const QJsonObject record = collected.records.value(0);
        QCOMPARE(record.value(QStringLiteral("host")).toString(), QStringLiteral("10.0.0.2"));
        QCOMPARE(record.value(QStringLiteral("port")).toInt(), 40000);
        QVERIFY(!record.contains(QStringLiteral("secret")));
        QVERIFY(!record.contains(QStringLiteral("grant")));
        const QJsonObject nested = record.value(QStringLiteral("extra")).toArray().at(0).toObject();
        QVERIFY(!nested.contains(QStringLiteral("relay_token")));
        QCOMPARE(nested.value(QStringLiteral("ok")).toInt(), 2);
    }
};

ZORAVI_TEST_GUILESS_MAIN(TestDiagnosticScope)
#include "tst_diagnostic_scope.moc"
