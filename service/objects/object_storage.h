// The object store's storage: grants, unfinished uploads, their parts and finished objects in four tables of the
// store, the part files in a folder of the data folder, the writers and workers that put them on the disk, and the
// sweep of what expired. It knows nothing of HTTP; the object-store routes ask it and answer.
#pragma once

#include "service/objects/object_reader.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QThreadPool>

#include <functional>
#include <memory>
#include <optional>
#include <variant>

class QTimer;

namespace zoravi::service {

class PartFile;
struct WrittenPart;
struct ServiceConfig;
class Store;

class ObjectStorage : public QObject {
    Q_OBJECT

public:
    static constexpr int MaxParts = 10000;

    enum class GrantKind { Upload, Download };
    // How a step ended, for the caller to answer.
    enum class Outcome {
        Done,
        NoUpload,        // no such unexpired upload of that key
        NoObject,        // no such unexpired object
        TooManyUploads,  // the key has as many unfinished uploads as it may
        BadList,         // the completion's part list names parts not stored
        TooLarge,        // the object would be over its cap
        BadDigest,       // the part's digest is not the one its sender claimed
        Disk,
        StoreFault,
    };

    struct NewUpload {
        Outcome outcome = Outcome::StoreFault;
        QString id;
        qint64 expiresAt = 0;
    };

    // A finished object: its size and the part files that hold it, in order.
    struct StoredObject {
        QString uploadId;
        qint64 size = 0;
        QList<ObjectPiece> pieces;
    };

    ObjectStorage(Store& store, const ServiceConfig& config, const QString& folder, QObject* parent = nullptr);
    ~ObjectStorage() override;

    // A new grant's token for one key; empty when it cannot be stored or, for a download, there is no such object.
    QByteArray issueGrant(GrantKind kind, qint64 userId, const QString& bucket, const QString& key);
    // The user an unexpired grant of that kind and key was issued to.
    std::optional<qint64> grantHolder(GrantKind kind, const QByteArray& token, const QString& bucket,
                                      const QString& key);

    NewUpload startUpload(const QString& bucket, const QString& key, qint64 userId);
    // Whether the key has an unexpired upload of that id.
    bool uploadOpen(const QString& uploadId, const QString& bucket, const QString& key);
    // The file a part's body goes to as it arrives, under a name of its own beside the part's.
    std::shared_ptr<PartFile> newPartFile(const QString& uploadId, int part);
    // Keeps a part whose body is whole, unless it would take the object over its cap or digestAccepted refuses its
    // MD5 (in hex). done runs on this object's thread, with the MD5 when the part was kept. Parts count in the order
    // their bodies arrived here, not in the order their writes finish.
    void storePart(const QString& uploadId, int part, const std::shared_ptr<PartFile>& body,
                   std::function<bool(const QByteArray& md5)> digestAccepted,
                   std::function<void(Outcome, const QByteArray& md5)> done);

    // Whether the upload made the key's object already (a completion repeated after its answer was lost); nullopt
    // when the store fails.
    std::optional<bool> madeObject(const QString& bucket, const QString& key, const QString& uploadId);
    // The size of the object whose parts 1 to n are the ones stored under the etags listed, or why there is none.
    std::variant<qint64, Outcome> listedSize(const QString& bucket, const QString& key, const QString& uploadId,
                                             const QList<QString>& etags);
    // Flushes the listed parts to the disk and makes them the key's object in place of any before. done runs on
    // this object's thread; partsChanged tells that the list no longer held once the parts were flushed.
    void finishUpload(const QString& bucket, const QString& key, const QString& uploadId, qint64 userId,
                      const QList<QString>& etags, std::function<void(Outcome, bool partsChanged)> done);

    // The key's unexpired object, or NoObject or StoreFault.
    std::variant<StoredObject, Outcome> object(const QString& bucket, const QString& key);
    // The bytes of an object from start on, length of them at most; nullptr when they cannot be read. The reader
    // keeps the version it was opened on to its end: files of an object replaced or removed meanwhile go once the
    // last of its readers is gone (readers are to be dropped on this object's thread).
    std::unique_ptr<QIODevice> read(const StoredObject& object, qint64 start, qint64 length);

    // Removes expired grants, unfinished uploads and objects with their files, and the folders nothing names any
    // more (left by a service that ended while they were read).
    void sweep();
    // Removes one key's object, its unfinished uploads and its grants with their files: nobody fetches it anymore.
    void removeObject(const QString& bucket, const QString& key);

    // For tests: runs on this object's thread once a part was written, just before it is kept.
    void setPartWrittenHook(std::function<void(const QString& uploadId)> hook) { m_partWritten = std::move(hook); }
    // For tests: runs on a part's worker before the part's file is finished.
    void setPartWritingHook(std::function<void(const QString& uploadId, int part)> hook)
    {
        m_partWriting = std::move(hook);
    }

private:
    Outcome keepPart(const WrittenPart& written, const std::function<bool(const QByteArray&)>& digestAccepted,
                     const QString& uploadId, int part, quint64 arrival, qint64 size);
    std::pair<Outcome, bool> keepObject(const QString& bucket, const QString& key, const QString& uploadId,
                                        qint64 user, const QList<QString>& etags);
    QString uploadFolder(const QString& uploadId) const;
    // Its part rows at once, its files once nothing reads them.
    void removeUpload(const QString& uploadId);
    void readerGone(const QString& uploadId);
    void removeLeftovers();

    Store& m_store;
    const ServiceConfig& m_config;
    QString m_folder;
    QTimer* m_sweep = nullptr;
    // Digests, part files and their flushing: off the HTTP thread, several uploads' parts at once.
    QThreadPool m_workers;
    // The writers of part bodies as they arrive, one per part at a time.
    QThreadPool m_writers;
    std::function<void(const QString&)> m_partWritten;
    std::function<void(const QString&, int)> m_partWriting;
    // Per part being written (upload id, part number), its writes in flight and the arrival of the version kept
    // last. Dropped when none is in flight; a part received after that arrived after every version before it.
    struct PartWrites {
        int inFlight = 0;
        quint64 kept = 0;
    };
    QHash<std::pair<QString, int>, PartWrites> m_partWrites;
    quint64 m_arrivals = 0;
    // Readers open per upload id, and the uploads removed while they were read.
    QHash<QString, int> m_readers;
    QSet<QString> m_removedWhileRead;
};

}  // namespace zoravi::service
