/*
 * Exercises exportPng on real temporary folders: a case passes an image, settings, a target path
 * and a cancel pointer, then checks the returned text and the folder listing. An empty string
 * means success, a failure is matched by its exact message, and a failed export must leave no
 * extra entry behind. The written image is read back and compared with what recolorImage gives for
 * the same input, so both routes must agree pixel for pixel. Two cases need more than a plain
 * call: one restarts this test program as an unprivileged user, the other cancels from a second
 * thread.
 */
#include "platform/new_file_mode.h"
#include "recolor/png_export.h"
#include "recolor/recolor_engine.h"
#include "recolor_files.h"
#include "support/platform_self_start.h"
#include "support/temp_tree.h"
#include "support/test_main.h"
#include "support/unprivileged.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <thread>

using namespace zoravi;
using namespace zoravi::recolor;

namespace {

const QString occupiedText = QStringLiteral("请使用未占用的 PNG 文件名；不会覆盖已有文件。");
const QString cannotCreateText = QStringLiteral("无法在目标目录创建文件，请检查目录和可用空间。");
const QString cancelledText = QStringLiteral("已取消导出。");

// A cream background with a soft dark motif and a transparent corner, at 300 DPI.
QImage working(int width = 64, int height = 48)
{
    QImage image(width, height, QImage::Format_ARGB32);
    for (int y = 0; y < height; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            const int dx = x - width / 2;
            const int dy = y - height / 2;
            // The motif is darkest in the centre and fades into the cream. At 64 by 48 the divisor
            // is 8, so a pixel 10 to the right of the centre gets 100 * 4 / 8 = 50 and becomes
            // (90, 100, 80). From a squared distance of 420 on, shade is at least 210 and all
            // three channels sit at their caps. std::max keeps the divisor above zero for widths
            // below 8.
            const int shade = std::min(255, (dx * dx + dy * dy) * 4 / std::max(1, width / 8));
            line[x] = qRgba(std::min(250, 40 + shade), std::min(244, 50 + shade), std::min(232, 30 + shade),
                            x < 3 && y < 3 ? 0 : 255);
        }
    }
    image.setDotsPerMeterX(11811);
    image.setDotsPerMeterY(11811);
    return image;
}

QStringList entries(const QString& folder)
{
    // Hidden and System bring dot files and dangling links into the list, so a leftover with such
    // a name is noticed too. Sorting by name makes two listings comparable.
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                  QDir::Name);
}

}  // namespace

class PngExportTest : public QObject {
    Q_OBJECT

private slots:
    void writesTheRecolouredImage_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("lower-case suffix") << "out.png";
        QTest::newRow("upper-case suffix") << "out.PNG";
        QTest::newRow("Chinese name") << "花型_换底色.png";
    }

    void writesTheRecolouredImage()
    {
        QFETCH(QString, name);
        QTemporaryDir folder;
        const QString target = folder.filePath(name);
        const QImage image = working();
        QCOMPARE(exportPng(image, Settings(), target, nullptr), QString());
        QCOMPARE(entries(folder.path()), QStringList(name));

        QImageReader reader(target);
        QCOMPARE(reader.format(), QByteArray("png"));
        const QImage written = reader.read();
        QCOMPARE(written.size(), image.size());
        QCOMPARE(written.dotsPerMeterX(), 11811);
        QCOMPARE(written.dotsPerMeterY(), 11811);
        // PNG is lossless, so the pixels must match a direct engine run. The reader may choose
        // another pixel format, hence the conversion before comparing.
        QCOMPARE(written.convertToFormat(QImage::Format_ARGB32),
                 recolorImage(image, Settings(), nullptr).image);
        QCOMPARE(qAlpha(written.pixel(0, 0)), 0);
        // Handed over like any new file of the user, not with the temporary file's private mode.
        const QFileDevice::Permissions modeBits = QFileDevice::ReadOwner | QFileDevice::WriteOwner
            | QFileDevice::ExeOwner | QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup
            | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
        // QFile::permissions also reports flags for the current user, which depend on who runs the
        // test; the mask leaves just the nine owner, group and other bits.
        QCOMPARE(QFile::permissions(target) & modeBits, platform::newFilePermissions() & modeBits);
    }

    // Nothing is overwritten or left behind, and an existing file keeps its bytes.
    void refusedTargets_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("existing file") << "taken.png";
        QTest::newRow("existing folder") << "folder.png";
        QTest::newRow("dangling link") << "link.png";
        QTest::newRow("jpg suffix") << "out.jpg";
        QTest::newRow("no suffix") << "out";
    }

    void refusedTargets()
    {
        QFETCH(QString, name);
        QTemporaryDir folder;
        QVERIFY(test::makeTree(folder.path(), { "taken.png", "folder.png/" }, "original bytes"));
        // The link points to a name that does not exist. An existence check that follows links
        // would take link.png for free, yet the export has to refuse it.
        QVERIFY(QFile::link(folder.filePath("nowhere.png"), folder.filePath("link.png")));
        const QStringList before = entries(folder.path());
        QCOMPARE(exportPng(working(), Settings(), folder.filePath(name), nullptr), occupiedText);
        QCOMPARE(entries(folder.path()), before);
        QCOMPARE(test::fileBytes(folder.filePath("taken.png")), QByteArray("original bytes"));
    }

    void targetFolderIsAFile()
    {
        QTemporaryDir folder;
        QVERIFY(test::writeFile(folder.filePath("plain"), "x"));
        // The name is free and the suffix is right, so this passes the name rules and fails only
        // when a file has to be created below a regular file.
        QCOMPARE(exportPng(working(), Settings(), folder.filePath("plain/out.png"), nullptr), cannotCreateText);
        QCOMPARE(entries(folder.path()), QStringList("plain"));
    }

    void folderWithoutWritePermission()
    {
        // Root ignores permission bits, so the export has to run in a process without that
        // privilege; where that cannot be arranged, the case is skipped.
        if (const QString reason = test::unprivilegedUnavailable(); !reason.isEmpty())
            QSKIP(qPrintable(reason));
        QTemporaryDir folder;
        QVERIFY(QDir(folder.path()).mkdir("locked"));
        // QTemporaryDir creates its folder for the owner alone. The other user must be able to
        // pass through it, or the export would fail before it reaches the locked folder.
        QCOMPARE(::chmod(QFile::encodeName(folder.path()).constData(), 0755), 0);
        QCOMPARE(::chmod(QFile::encodeName(folder.filePath("locked")).constData(), 0555), 0);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("ZORAVI_EXPORT_TARGET", folder.filePath("locked/out.png"));
        const auto child = test::runUnprivileged(QCoreApplication::applicationFilePath(),
                                                 test::selfStartArguments({ "exportInChild" }), environment);
        QVERIFY2(child.started && child.exitCode == 0, child.standardError.constData());
        // The child exits with 0 whatever text exportPng returns, so the verdict rests on the line
        // it prints.
        QVERIFY2(child.standardOutput.contains(("EXPORT " + cannotCreateText).toUtf8()),
                 child.standardOutput.constData());
        QCOMPARE(entries(folder.filePath("locked")), QStringList());
    }

    // Runs only in the unprivileged child started above.
    void exportInChild()
    {
        const QString target = qEnvironmentVariable("ZORAVI_EXPORT_TARGET");
        if (target.isEmpty())
            QSKIP("helper of folderWithoutWritePermission");
        std::printf("EXPORT %s\n", exportPng(working(), Settings(), target, nullptr).toUtf8().constData());
    }

    void cancelledBeforeStart()
    {
        QTemporaryDir folder;
        const std::atomic<bool> cancel { true };
        QCOMPARE(exportPng(working(), Settings(), folder.filePath("out.png"), &cancel), cancelledText);
        QCOMPARE(entries(folder.path()), QStringList());
    }

    // The flag set while the temporary file is being written: it is dropped, and no target appears. The file may
    // have no name while it is written, so it is found among this process's open files.
    void cancelledWhileWriting()
    {
        QTemporaryDir folder;
        const QImage image = working(4000, 4000);
        std::atomic<bool> cancel { false };
        std::atomic<bool> done { false };
        QString error;
        std::thread worker([&] {
            // The worker writes error without a lock; the main thread reads it only after join.
            // The flags shared while both threads run are atomic.
            error = exportPng(image, Settings(), folder.filePath("big.png"), &cancel);
            done = true;
        });
        bool writing = false;
        while (!writing && !done) {
            const QDir descriptors(QStringLiteral("/proc/self/fd"));
            for (const QFileInfo& descriptor : descriptors.entryInfoList(QDir::System | QDir::Files)) {
                // On Linux each entry here is a link to an open file, and it shows the folder's
                // path even for a file without a name. The loop also ends on done, so an export
                // that finishes unseen cannot hang the test.
                if (descriptor.symLinkTarget().startsWith(folder.path() + QLatin1Char('/')))
                    writing = true;
            }
            if (!writing)
                QThread::usleep(500);
        }
        cancel = true;
        // Join before the first check: a failing QVERIFY returns at once, and destroying a thread
        // that is still joinable ends the program.
        worker.join();
        QVERIFY(writing);
        QCOMPARE(error, cancelledText);
        QCOMPARE(entries(folder.path()), QStringList());
    }

    void engineErrorsPassThrough()
    {
        QTemporaryDir folder;
        QCOMPARE(exportPng(QImage(), Settings(), folder.filePath("out.png"), nullptr),
                 QStringLiteral("图片为空或超过换底色的 1600 万像素上限。"));
        Settings invalid;
        // Tolerance must stay within 0 to 255, so the engine refuses 300 and its message has to
        // come back unchanged, with no file created.
        invalid.tolerance = 300;
        QCOMPARE(exportPng(working(), invalid, folder.filePath("out.png"), nullptr),
                 QStringLiteral("换底色参数无效。"));
        QCOMPARE(entries(folder.path()), QStringList());
    }
};

// The Q_OBJECT class is defined in this .cpp, so its moc output has to be included after the
// definition.
ZORAVI_TEST_GUILESS_MAIN(PngExportTest)
#include "tst_png_export.moc"
