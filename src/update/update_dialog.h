// The version dialog and the whole update flow behind it: the manifest check, the mandatory offer, the download
// with the system's curl, the unpack into a staging job, the installation into "releases/" and the restart.
#pragma once

#include "update/download_command.h"
#include "update/package_check.h"
#include "update/release.h"
#include "update/update_key.h"
#include "update/zip_extractor.h"

#include <QDialog>
#include <QFutureWatcher>
#include <QPointer>
#include <QProcess>
#include <QThreadPool>
#include <QTimer>
#include <QUrl>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QLockFile;
class QNetworkAccessManager;
class QNetworkReply;
class QProgressBar;
class QPushButton;
class QTemporaryDir;

namespace zoravi::update {

enum UpdateState { Idle = 0, Checking = 1, Available = 2, Downloading = 3, Preparing = 4, Ready = 5, Restarting = 6 };

// The program's values; tests shorten the waits and bring their own signing key and limits.
struct DialogSettings {
    std::optional<UpdateKey> key = builtInUpdateKey();
    QString curlProgram = QString::fromLatin1(SystemCurl);
    qint64 minimumFreeBytes = 1400000000;
    std::chrono::milliseconds manifestTransferTimeout { 15000 };
    std::chrono::milliseconds manifestDeadline { 20000 };
    std::chrono::milliseconds unpackTimeout { 120000 };
    std::chrono::milliseconds restartDelay { 500 };
    ExtractLimits extractLimits;
    // Ends the program once the new release has been started, or when the user leaves after a failed mandatory
    // update; empty means QCoreApplication::quit.
    std::function<void()> quitApplication;
};

class Dialog : public QDialog {
    Q_OBJECT

public:
    Dialog(QWidget* parent, const QUrl& manifestUrl, DialogSettings settings = {});
    ~Dialog() override;

    UpdateState state() const { return m_state; }
    const std::optional<Release>& candidate() const { return m_candidate; }
    bool isMandatory() const { return m_mandatory; }
    QString readyDir() const { return m_readyDir; }

    void check();
    // A silent check in progress becomes one the user follows: it no longer closes itself.
    void setManual();
    void showFailure(const QString& text);
    void showReady(const Release& release, const QString& releaseDir);

    void download();
    void restart();

    void closeEvent(QCloseEvent* event) override;
    void done(int result) override;
    void reject() override;

private:
    QNetworkReply* requestManifest(const QUrl& url, int timeoutMs);
    void readManifestBytes();
    void handleManifestReply();
    void presentMandatory();
    void actionClicked();

    void updateDownloadProgress();
    void verifyDownload(int exitCode, QProcess::ExitStatus status);
    void packageChecked(PackageCheck check);
    void quitApplication();
    void prepare();
    void install(const ExtractOutcome& outcome);
    void stopWork();
    void setState(UpdateState state) { m_state = state; }
    QString jobPath() const;

    UpdateState m_state = Idle;
    QUrl m_manifestUrl;
    DialogSettings m_settings;
    std::optional<Release> m_candidate;
    QByteArray m_envelope;  // the verified manifest the candidate came from, kept with the installed release
    QNetworkAccessManager* m_network;
    QPointer<QNetworkReply> m_reply;
    QByteArray m_body;
    std::unique_ptr<QTemporaryDir> m_job;
    std::unique_ptr<QLockFile> m_lock;
    QProcess* m_downloadProcess;
    QTimer* m_progressTimer;
    qint64 m_downloadedBytes = 0;
    // The package check and the unpack run on a thread of their own; the flags stop them early when the dialog
    // gives up.
    QThreadPool m_unpackPool;
    QFutureWatcher<PackageCheck>* m_packageWatcher;
    std::shared_ptr<std::atomic_bool> m_packageCancel;
    QFutureWatcher<ExtractOutcome>* m_unpackWatcher;
    std::shared_ptr<std::atomic_bool> m_unpackCancel;
    QTimer* m_unpackGuard;
    QString m_readyDir;
    bool m_automatic = false;
    bool m_mandatory = false;
    QLabel* m_status;
    QLabel* m_notes;
    QPushButton* m_action;
    QPushButton* m_close;
    QProgressBar* m_progress;
};

}  // namespace zoravi::update
