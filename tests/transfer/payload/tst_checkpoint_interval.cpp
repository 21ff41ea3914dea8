// The process-wide checkpoint interval: a stream writer made after it was set records where to resume at that
// interval (so that a small transfer spans several records), one made before keeps the interval it was made with.
#include "transfer/payload/checkpoint_interval.h"
#include "transfer/payload/stream_writer.h"

#include "byte_sizes.h"
#include "stream_fixture.h"
#include "support/test_main.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace zoravi::transfer;
using namespace zoravi::test;

class TestCheckpointInterval : public QObject {
    Q_OBJECT

private slots:
    void cleanup() { setCheckpointInterval({}); }

    void writersTakeTheIntervalSetBeforeThem()
    {
        QTemporaryDir dir;
        const QString source = dir.filePath("src/花布.tif");
        QDir().mkpath(dir.filePath("src"));
        QVERIFY(writeBytes(source, continuousTone(5 * MiB)));
        const File file = preparedStream(source);
        const QByteArray stream = readStream(file);
        const QString checkpoint = partialPath(dir.filePath("recv"), streamTaskId) + ".stream.json";
        const auto recorded = [&] {
            return QJsonDocument::fromJson(readBytes(checkpoint)).object().value("offset").toInteger(-1);
        };
        const auto receive = [&](stream::Writer& writer) {
            qint64 offset = -1;
            if (!writer.open(offset) || offset != 0)
                return false;
            for (qint64 at = 0; at < 3 * MiB; at += MiB) {
                if (!writer.write(stream.mid(at, MiB)))
                    return false;
            }
            return true;
        };

        // An hour between records by time: only the byte interval can make one within the test.
        setCheckpointInterval({ 3600 * 1000, 64 * MiB });
        auto before = std::make_unique<stream::Writer>(file, dir.filePath("recv"), newCancelFlag());
        setCheckpointInterval({ 3600 * 1000, MiB });
        QVERIFY(receive(*before));
        QCOMPARE(recorded(), 0);  // only the record made when the part was opened
        before.reset();
        QDir(dir.filePath("recv")).removeRecursively();

        stream::Writer after(file, dir.filePath("recv"), newCancelFlag());
        QVERIFY(receive(after));
        QVERIFY2(recorded() >= 2 * MiB, qPrintable(QString::number(recorded())));
    }
};

ZORAVI_TEST_GUILESS_MAIN(TestCheckpointInterval)
#include "tst_checkpoint_interval.moc"
