// The upload checkpoint's writer: the sender never waits for a save, a waiting state gives way to a newer one, and
// the last state offered is the one saved at the end.
#include "support/hang_guard.h"
#include "support/test_main.h"
#include "transfer/link/checkpoint_writer.h"

#include <QTest>

#include <chrono>
#include <condition_variable>
#include <mutex>

using namespace zoravi::transfer;

namespace {

QJsonObject state(int parts)
{
    return QJsonObject { { "parts", parts } };
}

// Saves into a list; a save can be held until the test lets it go.
struct HeldSaves {
    std::mutex mutex;
    std::condition_variable changed;
    bool held = true;
    bool started = false;
    bool timedOut = false;
    QList<int> saved;

    CheckpointWriter::Save save()
    {
        return [this](const QJsonObject& checkpoint) {
            std::unique_lock lock(mutex);
            started = true;
            changed.notify_all();
            if (!changed.wait_for(lock, std::chrono::milliseconds(zoravi::test::HangGuardMs), [this] { return !held; }))
                timedOut = true;
            saved.append(checkpoint.value("parts").toInt());
        };
    }
    bool waitStarted()
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(zoravi::test::HangGuardMs), [this] { return started; });
    }
    void release()
    {
        std::lock_guard lock(mutex);
        held = false;
        changed.notify_all();
    }
};

}  // namespace

class CheckpointWriterTest : public QObject {
    Q_OBJECT

private slots:
    // While the disk holds the first save, the sender goes on; of the states it offers meanwhile only the newest
    // is saved next.
    void offersDoNotWaitForTheDisk()
    {
        HeldSaves saves;
        CheckpointWriter writer(saves.save());
        writer.offer(state(1));
        QVERIFY(saves.waitStarted());
        writer.offer(state(2));
        writer.offer(state(3));
        saves.release();
        writer.flush();
        QVERIFY(!saves.timedOut);
        QCOMPARE(saves.saved, (QList<int> { 1, 3 }));
    }

    // A writer ended right after its last offer (the upload stopped or failed) has saved that offer.
    void theLastOfferIsSavedBeforeTheWriterEnds()
    {
        QList<int> saved;
        {
            CheckpointWriter writer([&saved](const QJsonObject& checkpoint) {
                saved.append(checkpoint.value("parts").toInt());
            });
            for (int parts = 1; parts <= 50; ++parts)
                writer.offer(state(parts));
        }
        QVERIFY(!saved.isEmpty());
        QCOMPARE(saved.last(), 50);
        QVERIFY(std::is_sorted(saved.begin(), saved.end()));
        // Offered after a flush, a state is saved again.
        {
            CheckpointWriter writer([&saved](const QJsonObject& checkpoint) {
                saved.append(checkpoint.value("parts").toInt());
            });
            writer.offer(state(7));
            writer.flush();
            QCOMPARE(saved.last(), 7);
            writer.offer(state(8));
        }
        QCOMPARE(saved.last(), 8);
    }
};

ZORAVI_TEST_MAIN(CheckpointWriterTest)
#include "tst_checkpoint_writer.moc"
