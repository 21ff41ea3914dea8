// The zoravi-service program's data folder as each command leaves it: the database with its -wal and -shm files,
// the relay's keys, the object store, the update packages, all its user's alone (files 0600, folders 0700), also
// when the folder and database were made looser before.
#include "private_modes.h"
#include "service_program.h"
#include "support/test_main.h"

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace {

int run(const QStringList& arguments, const QByteArray& input = {})
{
    QProcess process;
    process.start(zoravi::test::serviceProgram(), arguments);
    if (!process.waitForStarted(zoravi::test::HangGuardMs))
        return -1;
    process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(zoravi::test::HangGuardMs)) {
        process.kill();
        process.waitForFinished(zoravi::test::HangGuardMs);
        return -1;
    }
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

}  // namespace

class TestDataFolderModes : public QObject {
    Q_OBJECT

private slots:
    void everyCommandKeepsTheDataFolderPrivate()
    {
        QTemporaryDir dir;
        const QString data = dir.filePath("data");
        QCOMPARE(run({ "add-user", "weaver", "--data", data }, "a long enough password\n"), 0);
        QCOMPARE(zoravi::test::nonPrivateEntries(data), QStringList());

        const QString build = dir.filePath("build");
        const QString executable = "native/build/account-login/KorvexZoravi-next.exe";
        QVERIFY(QDir().mkpath(build + "/native/build/account-login"));
        QFile program(build + '/' + executable);
        QVERIFY(program.open(QIODevice::WriteOnly));
        program.write("#!/bin/sh\n");
        program.close();
        QVERIFY(program.setPermissions(program.permissions() | QFileDevice::ExeOwner));
        QCOMPARE(run({ "add-release", build, "--executable", executable, "--version", "V2.0", "--revision", "202701020304",
                       "--data", data }),
                 0);
        QCOMPARE(zoravi::test::nonPrivateEntries(data), QStringList());

        // Loosened by hand (or left so by an older service): the next start closes them again, the folders and
        // files below included, but follows no link out of the data folder.
        QVERIFY(QFile::setPermissions(data, QFileDevice::Permissions(0x7755)));
        QVERIFY(QFile::setPermissions(data + "/service.sqlite", QFileDevice::Permissions(0x6644)));
        const QFileDevice::Permissions looseMode(0x7755);
        const QFileDevice::Permissions readableMode(0x6644);
        // Named as no upload is: the object store removes a folder named as an upload that nothing names any more.
        QVERIFY(QDir().mkpath(data + "/objects/not an upload"));
        QVERIFY(QFile::setPermissions(data + "/objects", looseMode));
        QVERIFY(QFile::setPermissions(data + "/objects/not an upload", looseMode));
        QFile part(data + "/objects/not an upload/part-1");
        QVERIFY(part.open(QIODevice::WriteOnly) && part.write("bytes") == 5);
        part.close();
        QVERIFY(QFile::setPermissions(part.fileName(), readableMode));
        QVERIFY(QFile::setPermissions(data + "/updates/zoravi-202701020304.zip", readableMode));
        const QString outside = dir.filePath("outside");
        QVERIFY(QDir().mkpath(outside));
        QFile shared(outside + "/shared.txt");
        QVERIFY(shared.open(QIODevice::WriteOnly));
        shared.close();
        QVERIFY(QFile::setPermissions(outside, looseMode));
        QVERIFY(QFile::setPermissions(shared.fileName(), readableMode));
        QVERIFY(QFile::link(outside, data + "/objects/linked-folder"));
        QVERIFY(QFile::link(shared.fileName(), data + "/linked-file"));

        const quint16 port = zoravi::test::freePort();
        QProcess server;
        server.start(zoravi::test::serviceProgram(),
                     { "serve", "--listen", QStringLiteral("127.0.0.1:%1").arg(port), "--data", data });
        QVERIFY(server.waitForStarted(zoravi::test::HangGuardMs));
        // A sign-in writes to the database, so that SQLite has its -wal and -shm files while the service runs.
        QNetworkAccessManager manager;
        QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/api/auth/login").arg(port)));
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        int status = 0;
        for (int attempt = 0; attempt < 100 && status == 0; ++attempt) {
            QNetworkReply* reply = manager.post(request, R"({"username":"weaver","password":"a long enough password"})");
            QSignalSpy finished(reply, &QNetworkReply::finished);
            if (!reply->isFinished())
                finished.wait(zoravi::test::HangGuardMs);
            status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            delete reply;
            if (status == 0)
                QTest::qWait(100);
        }
        QCOMPARE(status, 200);
        const QStringList files = zoravi::test::filesBelow(data);
        const QStringList loose = zoravi::test::nonPrivateEntries(data);
        server.terminate();
        QVERIFY(server.waitForFinished(zoravi::test::HangGuardMs));
        for (const char* expected : { "service.sqlite", "service.sqlite-wal", "service.sqlite-shm", "relay/ca.key",
                                      "relay/server.key", "updates/zoravi-202701020304.zip",
                                      "objects/not an upload/part-1" })
            QVERIFY2(files.contains(QString::fromLatin1(expected)), expected);
        QVERIFY(QFileInfo(data + "/objects").isDir());
        // The links themselves are no entries of the service's (a link has no mode of its own).
        const QStringList links { data + "/objects/linked-folder 0777", data + "/linked-file 0777" };
        QCOMPARE(QSet<QString>(loose.cbegin(), loose.cend()), QSet<QString>(links.cbegin(), links.cend()));
        QCOMPARE(QFile::permissions(outside), looseMode);
        QCOMPARE(QFile::permissions(shared.fileName()), readableMode);
    }
};

ZORAVI_TEST_GUILESS_MAIN(TestDataFolderModes)
#include "tst_data_folder_modes.moc"
