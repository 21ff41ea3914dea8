// The calibration dialog: the chart saved through the save dialog as a verified copy, the generate button's
// rules, the default table name and the state texts its owner sets.
#include "cloud/calibration_dialog.h"
#include "cloud/image_input.h"
#include "cloud/print_chart.h"

#include "support/continuous_tone.h"
#include "support/modal_user.h"
#include "support/test_main.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QFileDialog>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace zoravi;
using namespace zoravi::cloud;

namespace {

// Fills a 120 by 80 image row by row and returns its path, or an empty string when the image can't
// be written. The format is named outright, so the file suffix plays no part.
QString writeScan(const QString& path)
{
    QImage image(120, 80, QImage::Format_RGB888);
    for (int y = 0; y < image.height(); ++y)
        test::fillContinuousTone(y, image.scanLine(y), image.width(), 3, 11);
    return image.save(path, "PNG") ? path : QString();
}

// Streams the file through the digest and returns lower-case hex. A file that can't be opened or
// read gives an empty string, which differs from any real digest, so a missing copy fails the
// comparison.
QString sha256Hex(const QString& path)
{
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    return file.open(QIODevice::ReadOnly) && hash.addData(&file) ? QString::fromLatin1(hash.result().toHex())
                                                                 : QString();
}

}  // namespace

// Widgets are looked up by object name. Renaming one in the dialog makes findChild return null
// here, so the names must change together.
class TestCalibrationDialog : public QObject {
    Q_OBJECT

private slots:
    void chartIsSavedAsAVerifiedCopy()
    {
        QTemporaryDir dir;
        QWidget owner;
        // The owner is the parent, so a check that fails and returns early still gets the dialog
        // destroyed. The owner is declared after the folder and therefore goes before it.
        auto* dialog = new CalibrationDialog(&owner, {});
        dialog->show();
        auto* download = dialog->findChild<QPushButton*>("downloadColorCard");
        auto* status = dialog->findChild<QLabel*>("colorCardDownloadStatus");
        QVERIFY(!status->isVisible());

        const QString target = dir.filePath(QString::fromUtf8(PrintChartFileName));
        {
            test::ModalUser user;
            // The answer is queued before the click, because the save dialog has to be served
            // while click() is still running.
            user.then([&](QWidget* modal) {
                auto* save = qobject_cast<QFileDialog*>(modal);
                QVERIFY(save);
                QCOMPARE(test::ModalUser::typedName(save), QString::fromUtf8(PrintChartFileName));
                test::ModalUser::typeAndAccept(save, target);
            });
            // The calibration dialog is window-modal itself and comes to the user next: it stays open.
            user.then([](QWidget*) {});
            download->click();
            QCOMPARE(user.fileDialogs, QStringList { QStringLiteral("保存打印色卡") });
        }
        // Read without waiting: the button's slot has already set the text and switched the button
        // off when click() returns.
        QCOMPARE(status->text(), QStringLiteral("正在保存色卡…"));
        QVERIFY(status->isVisible());
        QVERIFY(!download->isEnabled());
        // A second press while the copy runs does nothing: the button is off and the worker is busy.
        download->click();

        // The button coming back on marks the end of the copy, so the file is read only after
        // this.
        QTRY_VERIFY_WITH_TIMEOUT(download->isEnabled(), zoravi::test::HangGuardMs);
        QCOMPARE(status->text(), QStringLiteral("色卡已保存，可用于打印"));
        QCOMPARE(QFileInfo(target).size(), printChartLength());
        QCOMPARE(sha256Hex(target), printChartSha256());
        delete dialog;
    }

    void generateNeedsAScanAndNoRunningGeneration()
    {
        QTemporaryDir dir;
        // Each generation adds two entries, scan then name, so a size of 2 means exactly one call.
        QStringList calls;
        CalibrationDialog dialog(nullptr, [&](const QString& scan, const QString& name) { calls << scan << name; });
        auto* generate = dialog.findChild<QPushButton*>("generateColorData");
        auto* name = dialog.findChild<QLineEdit*>("calibrationName");
        auto* scan = dialog.findChild<ImageInput*>("calibrationScanInput");
        QVERIFY(!generate->isEnabled());
        // Not generating is not enough: without a selected scan the button stays off.
        dialog.setState(false, QStringLiteral("未有"), {});
        QVERIFY(!generate->isEnabled());

        const QString image = writeScan(dir.filePath("scan.png"));
        scan->select(image);
        QVERIFY(generate->isEnabled());

        dialog.setState(true, QStringLiteral("生成中"), {});
        QVERIFY(!generate->isEnabled());
        QVERIFY(!name->isEnabled());
        // The scan survives the run, so the button comes back without a new selection.
        dialog.setState(false, QStringLiteral("已完成"), {});
        QVERIFY(generate->isEnabled());

        QCOMPARE(name->maxLength(), 70);
        // Exactly the 70 characters allowed, so the name must reach the callback uncut.
        name->setText(QString(70, QLatin1Char('n')));
        generate->click();
        QCOMPARE(calls, (QStringList { image, QString(70, QLatin1Char('n')) }));

        // Blank names become "校正表 " and the local date and time.
        calls.clear();
        name->setText(QStringLiteral("   "));
        // The default name stops at the minute. A click that crosses from 14:05 to 14:06 matches
        // only one of the two times, so either is accepted.
        const QDateTime before = QDateTime::currentDateTime();
        generate->click();
        const QDateTime after = QDateTime::currentDateTime();
        QCOMPARE(calls.size(), 2);
        QVERIFY2(calls.at(1) == defaultTableName(before) || calls.at(1) == defaultTableName(after),
                 qPrintable(calls.at(1)));
        // Checks the form independently, since the comparison above uses the same function that
        // makes the name.
        QVERIFY(QRegularExpression(QStringLiteral("^校正表 \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d$")).match(calls.at(1)).hasMatch());
        QCOMPARE(defaultTableName(QDateTime(QDate(2025, 3, 7), QTime(14, 5))), QStringLiteral("校正表 2025-03-07 14:05"));
    }

    void stateTexts_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("shown");
        // The message is dropped here. The test passes false as the running flag, so the progress
        // text follows from the state's name.
        QTest::newRow("generating") << "生成中" << "任务已提交" << "正在生成校正表....";
        QTest::newRow("state only") << "已完成" << "" << "已完成";
        QTest::newRow("state and message") << "未有" << "处理服务暂时不可用" << "未有\n处理服务暂时不可用";
    }

    void stateTexts()
    {
        QFETCH(QString, state);
        QFETCH(QString, message);
        QFETCH(QString, shown);
        CalibrationDialog dialog(nullptr, {});
        dialog.setState(false, state, message);
        QCOMPARE(dialog.findChild<QLabel*>("calibrationStatus")->text(), shown);
    }
};

ZORAVI_TEST_MAIN(TestCalibrationDialog)
#include "tst_calibration_dialog.moc"
