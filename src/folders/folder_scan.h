// The program's asynchronous folder listing: listings run on one small pool shared by every instance, requests
// for the same folder while its listing runs share that listing, and answers arrive on the owner's thread.
#pragma once

#include "folders/folder_listing.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>

#include <functional>
#include <memory>

class QThreadPool;

namespace zoravi {

class ReceiverGuard;

// The pool every FolderScan lists on: two threads, created on first use, never destroyed.
QThreadPool* folderScanPool();

class FolderScan : public QObject {
    Q_OBJECT

public:
    using Scanner = std::function<FolderListing(const QString&)>;
    using Callback = std::function<void(FolderListing)>;

    struct Waiter {
        Callback callback;
        bool allFiles = false;
    };

    // An empty scanner stands for listFolder; another one must be callable from two threads at once.
    explicit FolderScan(QObject* parent = nullptr, Scanner scanner = {});
    ~FolderScan() override;

    // Asks for a listing and returns at once; the callback runs exactly once on this object's thread, unless the
    // object is destroyed first. With allFiles every file of the folder arrives in imageFiles too. refresh marks a
    // listing under way as out of date: it is repeated before anyone is answered.
    void request(const QString& folder, Callback callback, bool allFiles = false, bool refresh = false);

private:
    void deliver(const QString& folder, const QString& key, FolderListing listing);

    Scanner scanner;
    QHash<QString, QList<Waiter>> pending;
    QSet<QString> stale;
    std::shared_ptr<ReceiverGuard> guard;
};

}  // namespace zoravi
