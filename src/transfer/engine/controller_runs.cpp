// Transport runs: one blocking transfer link on the transport pool, with its progress and diagnostic records posted
// back to the GUI thread and dropped once the signed-in user changed; and the failure of a task step.
#include "transfer/engine/controller.h"

#include "transfer/link/diagnostic_scope.h"

#include <QJsonObject>
#include <QMetaObject>
#include <QtConcurrent/QtConcurrentRun>

namespace zoravi::transfer {

void Controller::run(const QString& id, const CancelFlag& cancel, Transport transport, std::function<void(Result)> done)
{
    const quint64 generation = m_generation;
    auto* watcher = new QFutureWatcher<Result>(this);
    connect(watcher, &QFutureWatcher<Result>::finished, this,
            [this, watcher, id, generation, cancel, done = std::move(done)] {
                const QFuture<Result> future = watcher->future();
                const Result result = future.resultCount() > 0 ? future.resultAt(0) : Result {};
                watcher->deleteLater();
                if (generation != m_generation)
                    return;
                // A later step of the task holds the entry: this run was superseded, and neither its entry nor its
                // result is its own to act on.
                const auto held = m_runs.constFind(id);
                if (held != m_runs.cend() && held.value() != cancel)
                    return;
                m_runs.remove(id);
                done(result);
                emit changed();
            });

    auto progress = [this, id, generation, cancel](long long bytes, QString phase) {
        if (cancel->load())
            return;
        QMetaObject::invokeMethod(this, [this, id, generation, bytes, phase = std::move(phase)] {
            if (generation == m_generation)
                reportProgress(id, bytes, phase);
        });
    };
    DiagnosticSink sink = [this, id, generation](QJsonObject record) {
        QMetaObject::invokeMethod(this, [this, id, generation, record = std::move(record)] {
            if (generation == m_generation)
                recordDiagnostic(id, record);
        });
    };
    watcher->setFuture(QtConcurrent::run(&m_transportPool, [transport = std::move(transport), progress = std::move(progress),
                                                            sink = std::move(sink)] {
        const DiagnosticScope scope(sink);
        return transport(progress);
    }));
}

void Controller::reportFailure(const QString& id, const QString& message)
{
    // A step answered after the task ended (cancelled by either side meanwhile) failed nothing: the reason the task
    // ended is what both sides show.
    for (const QJsonValue& value : std::as_const(m_taskList)) {
        const QJsonObject task = value.toObject();
        if (task.value(QLatin1String("id")).toString() == id) {
            if (isFinalState(task)) {
                m_runs.remove(id);
                m_phases.remove(id);
                return;
            }
            break;
        }
    }
    recordDiagnostic(id, QJsonObject { { QLatin1String("stage"), QLatin1String("failure") },
                                       { QLatin1String("message"), diagnosticMessage(message) },
                                       { QLatin1String("bytes"), m_progressBytes.value(id, 0) } });
    m_runs.remove(id);
    m_errors.insert(id, message);
    m_phases.remove(id);
    call(QStringLiteral("error"), QJsonObject { { QLatin1String("id"), id } });
    scheduleResume(id);
    emit changed();
}

}  // namespace zoravi::transfer
