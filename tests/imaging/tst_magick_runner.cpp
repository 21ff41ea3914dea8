// The ImageMagick runner and fallback preview with Debian's real ImageMagick (our policy lifts its size caps and
// keeps its deny rules; odd file names are never interpreted; CMYK files convert with their embedded profile, as
// Little CMS does), where the tools and the policy are found, and with stand-in scripts for every failure text,
// the time limit and interruption.
#include "imaging/magick_runner.h"
#include "support/build_paths.h"
#include "support/icc_profiles.h"
#include "support/jpeg_writer.h"
#include "support/magick_fakes.h"
#include "support/png_writer.h"
#include "support/test_main.h"
#include "support/tiff_writer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <tiffio.h>

#include <array>
#include <cstring>
#include <limits>
#include <unistd.h>

using namespace zoravi;
using namespace zoravi::test;

namespace {

QString writeSmallPng(const QString& path, int width, int height)
{
    PngFixture f;
    f.width = width;
    f.height = height;
    return writePng(path, f);
}

}  // namespace

class MagickRunnerTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (magickExecutable().isEmpty())
            QSKIP("ImageMagick is not installed");
        QVERIFY(QFileInfo(magickPrograms().identify).isExecutable());
    }

    void previewsThroughTheRealTool()
    {
        QTemporaryDir dir;
        QCOMPARE(writeSmallPng(dir.filePath("a.png"), 3000, 2000), QString());
        Preview preview = magickLimitedPreview(dir.filePath("a.png"), QSize(2560, 2560));
        QCOMPARE(preview.error, QString());
        QCOMPARE(preview.image.size(), QSize(2560, 1707));
        QCOMPARE(preview.image.format(), QImage::Format_RGBA8888);
        QCOMPARE(preview.sourceSize, QSize(3000, 2000));
        QCOMPARE(preview.format, QStringLiteral("PNG"));
        QCOMPARE(preview.note, QStringLiteral("受限解码的降采样屏幕预览；颜色和位深需与原文件核对；原图未改动"));
        QCOMPARE(preview.dpi, 0);
        QVERIFY(!preview.rasterSource && preview.fullImage.isNull());

        // Never enlarged; a multi-page TIFF shows its first page and says so.
        TiffFixture f;
        f.width = 300;
        f.height = 200;
        f.pages = 3;
        QCOMPARE(writeTiff(dir.filePath("pages.tiff"), f), QString());
        preview = magickLimitedPreview(dir.filePath("pages.tiff"), QSize(2560, 2560));
        QCOMPARE(preview.error, QString());
        QCOMPARE(preview.image.size(), QSize(300, 200));
        QCOMPARE(preview.format, QStringLiteral("TIFF"));
        QVERIFY(preview.note.endsWith(QStringLiteral("；仅第一页")));
        QCOMPARE(magickLimitedPreview(dir.filePath("pages.tiff"), QSize(112, 110)).image.size(), QSize(112, 75));
    }

    void cmykFilesConvertWithTheirEmbeddedProfile()
    {
        const QByteArray profile = ghostscriptProfile("default_cmyk.icc");
        if (profile.isEmpty())
            QSKIP("Ghostscript's CMYK profile is not installed");
        // A 16-bit CMYK TIFF holding the ink of a mid green, with and without the profile.
        const CmykInk ink = cmykInkFor(profile, qRgb(82, 161, 102));
        const QRgb reference = srgbOfInk(profile, ink);
        QVERIFY(qAbs(qGreen(reference) - 161) <= 3);
        QTemporaryDir dir;
        TiffFixture f;
        f.width = 40;
        f.height = 30;
        f.samplesPerPixel = 4;
        f.bitsPerSample = 16;
        f.photometric = PHOTOMETRIC_SEPARATED;
        f.inkSet = INKSET_CMYK;
        f.iccProfile = profile;
        const auto fill = [&](int, int, uint8_t* row, qsizetype size) {
            for (qsizetype at = 0; at + 8 <= size; at += 8)
                std::memcpy(row + at, ink.data(), 8);
        };
        QCOMPARE(writeTiff(dir.filePath("profiled.tif"), f, fill), QString());
        f.iccProfile.clear();
        QCOMPARE(writeTiff(dir.filePath("plain.tif"), f, fill), QString());

        const Preview profiled = magickLimitedPreview(dir.filePath("profiled.tif"), QSize(2560, 2560));
        QCOMPARE(profiled.error, QString());
        const QRgb got = profiled.image.pixel(20, 15);
        QVERIFY2(qAbs(qRed(got) - qRed(reference)) <= 2 && qAbs(qGreen(got) - qGreen(reference)) <= 2
                     && qAbs(qBlue(got) - qBlue(reference)) <= 2,
                 qPrintable(QStringLiteral("%1 against %2").arg(got, 0, 16).arg(reference, 0, 16)));
        // The thumbnail bound goes the same way.
        const QRgb small = magickLimitedPreview(dir.filePath("profiled.tif"), QSize(20, 20)).image.pixel(5, 5);
        QVERIFY(qAbs(qGreen(small) - qGreen(reference)) <= 2);

        // Without a profile ImageMagick's plain formula stays, far from what the profile gives (the mid green
        // comes out as a loud one).
        const Preview plain = magickLimitedPreview(dir.filePath("plain.tif"), QSize(2560, 2560));
        QCOMPARE(plain.error, QString());
        const QRgb formula = plain.image.pixel(20, 15);
        QVERIFY2(qAbs(qGreen(formula) - qGreen(reference)) > 30, qPrintable(QString::number(formula, 16)));

        // A CMYK JPEG with the profile in its APP2 markers (Adobe-style stored samples: 255 minus the ink).
        JpegFixture jpeg;
        jpeg.width = 32;
        jpeg.height = 32;
        jpeg.components = 4;
        jpeg.jfif = false;
        jpeg.quality = 100;
        jpeg.iccProfile = profile;
        CmykInk ink8 {};
        std::array<uint8_t, 4> stored {};
        for (int i = 0; i < 4; ++i) {
            stored[i] = uint8_t(255 - (ink[i] + 128) / 257);
            ink8[i] = quint16((255 - stored[i]) * 257);
        }
        QCOMPARE(writeJpeg(dir.filePath("profiled.jpg"), jpeg,
                           [&](int, uint8_t* row, qsizetype size) {
                               for (qsizetype at = 0; at + 4 <= size; at += 4)
                                   std::memcpy(row + at, stored.data(), 4);
                           }),
                 QString());
        const QRgb jpegReference = srgbOfInk(profile, ink8);
        const Preview fromJpeg = magickLimitedPreview(dir.filePath("profiled.jpg"), QSize(2560, 2560));
        QCOMPARE(fromJpeg.error, QString());
        const QRgb jpegPixel = fromJpeg.image.pixel(16, 16);
        QVERIFY2(qAbs(qRed(jpegPixel) - qRed(jpegReference)) <= 3 && qAbs(qGreen(jpegPixel) - qGreen(jpegReference)) <= 3
                     && qAbs(qBlue(jpegPixel) - qBlue(jpegReference)) <= 3,
                 qPrintable(QStringLiteral("%1 against %2").arg(jpegPixel, 0, 16).arg(jpegReference, 0, 16)));
    }

    void programsComeFromTheSystemFolders()
    {
        // The real lookup never takes PATH: what it found lies in one of the fixed folders.
        QVERIFY(magickProgramFolders().contains(QFileInfo(magickExecutable()).absolutePath()));

        QTemporaryDir dir;
        const auto folder = [&](const char* name, std::initializer_list<const char*> programs) {
            const QString path = dir.filePath(name);
            QDir().mkpath(path);
            for (const char* program : programs)
                FakeMagick::writeScript(path + '/' + program, "exit 0");
            return path;
        };
        const QString onlyConvert = folder("only-convert", { "convert" });
        const QString both = folder("both", { "convert", "identify" });
        const QString seven = folder("seven", { "magick", "convert", "identify" });
        MagickPrograms found = findMagickPrograms({ onlyConvert, both, seven });
        QCOMPARE(found.convert, both + "/convert");
        QCOMPARE(found.identify, both + "/identify");
        QVERIFY(!found.subcommands);
        found = findMagickPrograms({ seven, both });
        QCOMPARE(found.convert, seven + "/magick");
        QVERIFY(found.subcommands);
        QCOMPARE(findMagickPrograms({ onlyConvert, dir.filePath("missing") }).convert, QString());
    }

    void policyFromTheBuildTreeOrTheInstalledLayout()
    {
        // The tests run from the build tree, where the policy sits beside them.
        QVERIFY(!magickPolicyFolder().isEmpty());
        QCOMPARE(magickPolicyWarning(), QString());

        QTemporaryDir prefix;
        const QString bin = prefix.filePath("bin");
        QVERIFY(QDir().mkpath(bin));
        QCOMPARE(magickPolicyFolderFor(bin), QString());
        const QString installed = prefix.filePath("share/zoravi/ImageMagick");
        QVERIFY(QDir().mkpath(installed));
        QVERIFY(QFile::copy(magickPolicyFolder() + "/policy.xml", installed + "/policy.xml"));
        QCOMPARE(magickPolicyFolderFor(bin), installed);
        QVERIFY(QDir().mkpath(bin + "/ImageMagick"));
        QVERIFY(QFile::copy(magickPolicyFolder() + "/policy.xml", bin + "/ImageMagick/policy.xml"));
        QCOMPARE(magickPolicyFolderFor(bin), bin + "/ImageMagick");
    }

    void installedProgramFindsItsPolicyOrWarns()
    {
        // The program as installed: its executable (a hard link, since /proc/self/exe resolves symbolic ones) in
        // <prefix>/bin, started for a command-line job, once without and once with <prefix>/share/zoravi.
        // Beside the build when it may be written (a hard link then works); else, for a user who only reads the
        // build, in the temporary folder with a copy.
        const QString near = zoravi::test::buildDirectory();
        QTemporaryDir prefix((QFileInfo(near).isWritable() ? near : QDir::tempPath()) + "/installed-XXXXXX");
        QVERIFY(prefix.isValid());
        QVERIFY(QDir().mkpath(prefix.filePath("bin")));
        const QString program = prefix.filePath("bin/zoravi");
        const QByteArray built = QFile::encodeName(zoravi::test::programPath());
        if (::link(built.constData(), QFile::encodeName(program).constData()) != 0)
            QVERIFY(QFile::copy(zoravi::test::programPath(), program));
        const auto run = [&] {
            QProcess process;
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert("QT_QPA_PLATFORM", "offscreen");
            process.setProcessEnvironment(environment);
            process.start(program, { "--check-package" });
            process.waitForFinished(zoravi::test::HangGuardMs);
            return QString::fromUtf8(process.readAllStandardError());
        };
        QVERIFY(run().contains(QStringLiteral("未找到 Zoravi 的 ImageMagick 策略文件")));
        const QString installed = prefix.filePath("share/zoravi/ImageMagick");
        QVERIFY(QDir().mkpath(installed));
        QVERIFY(QFile::copy(magickPolicyFolder() + "/policy.xml", installed + "/policy.xml"));
        QVERIFY(!run().contains(QStringLiteral("策略文件")));
    }

    void fileNamesAreNeverInterpreted()
    {
        QTemporaryDir dir;
        // Were the names handed over as they are, ImageMagick would read "x1.png" for "x?.png", frame 1 of
        // "img" for "img[1].png" and so on.
        QCOMPARE(writeSmallPng(dir.filePath("x1.png"), 50, 40), QString());
        QCOMPARE(writeSmallPng(dir.filePath("img.png"), 60, 40), QString());
        for (const QString& name : { QStringLiteral("x?.png"), QStringLiteral("x*.png"), QStringLiteral("img[1].png"),
                                     QStringLiteral("@list.png"), QStringLiteral("a%d b.png"), QStringLiteral("雨 伞.png") }) {
            QCOMPARE(writeSmallPng(dir.filePath(name), 30, 20), QString());
            const Preview preview = magickLimitedPreview(dir.filePath(name), QSize(2560, 2560));
            QVERIFY2(preview.error.isEmpty(), qPrintable(name + preview.error));
            QCOMPARE(preview.sourceSize, QSize(30, 20));
        }
        // The coder comes from the suffix: a PNG named .jpg is not read as a PNG.
        QVERIFY(QFile::copy(dir.filePath("x1.png"), dir.filePath("fake.jpg")));
        QVERIFY(!magickLimitedPreview(dir.filePath("fake.jpg"), QSize(2560, 2560)).error.isEmpty());
    }

    void ourPolicyLiftsDebiansCapsAndKeepsItsDenials()
    {
        QTemporaryDir dir;
        // Debian caps a side at 16K pixels; the preview of a 17,000-pixel-wide image works.
        QCOMPARE(writeSmallPng(dir.filePath("wide.png"), 17000, 10), QString());
        const Preview wide = magickLimitedPreview(dir.filePath("wide.png"), QSize(2560, 2560));
        QCOMPARE(wide.error, QString());
        QCOMPARE(wide.sourceSize, QSize(17000, 10));

        // A run gets the limits it asks for: the policy no longer clamps them below.
        QByteArray resources;
        QVERIFY(runMagick(magickExecutable(), magickPreviewLimits + QStringList { "-list", "resource" }, &resources));
        for (const char* line : { "Memory: 512MiB", "Map: 1GiB", "Disk: 2GiB", "Thread: 2", "Width: 1MP", "Height: 1MP",
                                  "Area: 4GP" })
            QVERIFY2(resources.simplified().contains(line), line);
        // Without our policy Debian's caps hold, whatever the run asks for.
        QProcess plain;
        plain.start(magickExecutable(), magickPreviewLimits + QStringList { "-list", "resource" });
        QVERIFY(plain.waitForFinished(zoravi::test::HangGuardMs));
        QVERIFY(plain.readAllStandardOutput().simplified().contains("Memory: 256MiB"));

        // Every deny rule still holds.
        QFile text(dir.filePath("t.txt"));
        QVERIFY(text.open(QIODevice::WriteOnly));
        text.write("hello");
        text.close();
        const QString out = dir.filePath("out.png");
        for (const QString& input : { "TEXT:" + text.fileName(), "MVG:" + text.fileName(), "MSL:" + text.fileName(),
                                      "EPS:" + text.fileName(), "PDF:" + text.fileName(), "PS:" + text.fileName(),
                                      "@" + text.fileName(), QStringLiteral("https://127.0.0.1:1/x.png"), "EPHEMERAL:" + text.fileName() })
            QVERIFY2(!runMagick(magickExecutable(), { input, "PNG32:" + out }, nullptr), qPrintable(input));
        QVERIFY(!QFileInfo::exists(out));
    }

    void failureTexts()
    {
        QTemporaryDir dir;
        QCOMPARE(writeSmallPng(dir.filePath("a.png"), 40, 30), QString());
        QFile gif(dir.filePath("a.gif"));
        QVERIFY(gif.open(QIODevice::WriteOnly));
        gif.write("GIF89a");
        gif.close();
        QFile broken(dir.filePath("broken.png"));
        QVERIFY(broken.open(QIODevice::WriteOnly));
        broken.write(QByteArray("\x89PNG\r\n\x1a\n\0\0\0\0IEND\xae\x42\x60\x82", 20));  // no header chunk
        broken.close();

        QCOMPARE(magickLimitedPreview(dir.filePath("missing.png"), QSize(10, 10)).error,
                 QStringLiteral("文件不存在或无法访问；原文件未改动。"));
        QCOMPARE(magickLimitedPreview(dir.path(), QSize(10, 10)).error, QStringLiteral("文件不存在或无法访问；原文件未改动。"));
        QCOMPARE(magickLimitedPreview(dir.filePath("a.png"), QSize(-1, 10)).error,
                 QStringLiteral("文件不存在或无法访问；原文件未改动。"));
        QCOMPARE(magickLimitedPreview(gif.fileName(), QSize(10, 10)).error,
                 QStringLiteral("该格式暂不支持受限预览；原文件未改动。"));
        const Preview unreadable = magickLimitedPreview(broken.fileName(), QSize(10, 10));
        QCOMPARE(unreadable.error, QStringLiteral("图片无法读取：文件可能损坏，或使用了暂不支持的压缩/颜色格式；原文件未改动。"));
        QVERIFY(unreadable.image.isNull() && unreadable.sourceSize == QSize(-1, -1) && unreadable.format.isEmpty());

        {
            setMagickProgramsForTesting(MagickPrograms {});
            QCOMPARE(magickLimitedPreview(gif.fileName(), QSize(10, 10)).error,
                     QStringLiteral("该格式暂不支持受限预览；原文件未改动。"));  // decided before the tool is looked for
            QCOMPARE(magickLimitedPreview(dir.filePath("a.png"), QSize(10, 10)).error,
                     QStringLiteral("无法直接读取图片，备用预览组件未安装；原文件未改动。"));
            setMagickProgramsForTesting(std::nullopt);
        }

        const QString sizeInvalid = QStringLiteral("图片尺寸无效；原文件未改动。");
        for (const QString& printed : { QStringLiteral("0 100"), QStringLiteral("100"), QStringLiteral("abc 10"),
                                        QStringLiteral("-5 7") }) {
            FakeMagick fake(QStringLiteral("printf '%s' '%1'").arg(printed), QStringLiteral("exit 0"));
            QCOMPARE(magickLimitedPreview(dir.filePath("a.png"), QSize(10, 10)).error, sizeInvalid);
        }
        const QString decodeFailed = QStringLiteral("预览解码失败或超出安全资源限额；原文件未改动。");
        {
            FakeMagick fake(QStringLiteral("printf '40 30'"), QStringLiteral("exit 0"));  // writes nothing
            QCOMPARE(magickLimitedPreview(dir.filePath("a.png"), QSize(10, 10)).error, decodeFailed);
        }
        {
            FakeMagick fake(QStringLiteral("printf '40 30'"), QStringLiteral("exit 3"));
            QCOMPARE(magickLimitedPreview(dir.filePath("a.png"), QSize(10, 10)).error, decodeFailed);
        }
        {
            FakeMagick fake(QStringLiteral("printf '40 30'"), QStringLiteral("truncate -s 268435457 \"$out\""));
            QCOMPARE(magickLimitedPreview(dir.filePath("a.png"), QSize(10, 10)).error, decodeFailed);
        }
        {
            // A tool that ignores the bound: its output is refused.
            FakeMagick fake(QStringLiteral("printf '40 30'"), QStringLiteral("cp '%1' \"$out\"").arg(dir.filePath("a.png")));
            QCOMPARE(magickLimitedPreview(dir.filePath("a.png"), QSize(39, 39)).error,
                     QStringLiteral("预览尺寸不符合安全限制；原文件未改动。"));
            QCOMPARE(magickLimitedPreview(dir.filePath("a.png"), QSize(40, 30)).sourceSize, QSize(40, 30));
        }
        {
            QVERIFY(QFile::copy(dir.filePath("a.png"), dir.filePath("cut.png")));
            QVERIFY(QFile::resize(dir.filePath("cut.png"), 60));
            FakeMagick fake(QStringLiteral("printf '40 30'"), QStringLiteral("cp '%1' \"$out\"").arg(dir.filePath("cut.png")));
            QCOMPARE(magickLimitedPreview(dir.filePath("a.png"), QSize(100, 100)).error,
                     QStringLiteral("预览像素读取失败；原文件未改动。"));
        }
    }

    void runnerResultsAndLimits()
    {
        QTemporaryDir dir;
        const QString echo = FakeMagick::writeScript(dir.filePath("echo"), QStringLiteral("printf 'out:%s' \"$1\"; pwd >&2"));
        QByteArray output = "untouched";
        QVERIFY(runMagick(echo, { QStringLiteral("a b*") }, &output));
        QCOMPARE(output, QByteArray("out:a b*"));
        const QString failing = FakeMagick::writeScript(dir.filePath("failing"), QStringLiteral("printf partial; exit 2"));
        output = "untouched";
        QVERIFY(!runMagick(failing, {}, &output));
        QCOMPARE(output, QByteArray("untouched"));
        QVERIFY(!runMagick(dir.filePath("missing"), {}, &output));

        const QString slow = FakeMagick::writeScript(dir.filePath("slow"), QStringLiteral("exec sleep 30"));
        setMagickTimeLimitForTesting(300);
        // Only the limit makes it fail: left alone, the script ends well.
        QVERIFY(!runMagick(slow, {}, &output));
        setMagickTimeLimitForTesting(120000);
    }

    void interruptionKillsTheRun()
    {
        QTemporaryDir dir;
        QCOMPARE(writeSmallPng(dir.filePath("a.png"), 40, 30), QString());
        // The converter marks its start, so the interruption meets it rather than the identify before it.
        const QString started = dir.filePath("started");
        // Neither the converter nor the time limit ends within the test: only the interruption can end the run.
        FakeMagick fake(QStringLiteral("printf '40 30'"), QStringLiteral("touch '%1'; exec sleep 100000").arg(started));
        setMagickTimeLimitForTesting(std::numeric_limits<int>::max());
        const auto usualLimit = qScopeGuard([] { setMagickTimeLimitForTesting(120000); });
        Preview preview;
        std::unique_ptr<QThread> thread(QThread::create([&] {
            preview = magickLimitedPreview(dir.filePath("a.png"), QSize(10, 10));
        }));
        thread->start();
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(started), zoravi::test::HangGuardMs);
        thread->requestInterruption();
        QVERIFY(thread->wait(zoravi::test::HangGuardMs));
        QCOMPARE(preview.error, QStringLiteral("预览解码失败或超出安全资源限额；原文件未改动。"));

        // Asked to stop before the start: nothing runs.
        bool ran = true;
        std::unique_ptr<QThread> stopped(QThread::create([&] {
            while (!QThread::currentThread()->isInterruptionRequested())
                QThread::msleep(1);
            ran = runMagick(fake.identifyPath(), {}, nullptr);
        }));
        stopped->start();
        stopped->requestInterruption();
        QVERIFY(stopped->wait(zoravi::test::HangGuardMs));
        QVERIFY(!ran);
    }
};

ZORAVI_TEST_MAIN(MagickRunnerTest)
#include "tst_magick_runner.moc"
