// The verified result download: every file goes into a fresh work folder, is checked for its announced size and
// SHA-256 digest, and only a complete set becomes the result folder, with one rename that never replaces.
#include "cloud/file_routines.h"

#include "cloud/result_name.h"
#include "platform/directory_chain.h"
#include "platform/running_sha256.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QUuid>

#include <algorithm>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace zoravi::cloud {
namespace {

constexpr qint64 ReadPieceBytes = 262144;

void downloadFile(QNetworkAccessManager& manager, const QJsonObject& file, const QString& workFolder,
                  const QStringList& saved, const CancelFlag& cancel, const CloudHosts& hosts)
{
    const ResultEntry checked = checkResultEntry(file, saved);
    const QString& name = checked.name;
    const qint64 size = checked.size;
    const QString& sha256 = checked.sha256;

    const QString target = resultFilePath(workFolder, name);
    // The bytes go to a part file of our own; only a verified file takes its name, and never in place of another:
    // on a volume that ignores letter case, "A.TIF" would otherwise replace the "a.tif" saved before it.
    const QString partName = QStringLiteral(".part-%1").arg(saved.size());
    QFile save(QDir(workFolder).filePath(partName));
    if (target.isEmpty() || !save.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        fail("保存位置无法写入");
    const auto discard = [&save] {
        save.close();
        save.remove();
    };
    const QNetworkRequest request = ticketRequest(file, false, hosts);

    std::unique_ptr<QNetworkReply> reply(manager.get(request));
    reply->setReadBufferSize(ReadPieceBytes);
    platform::RunningSha256 digest;
    qint64 received = 0;
    bool failed = false;
    QByteArray piece(ReadPieceBytes, Qt::Uninitialized);
    QNetworkReply* raw = reply.get();
    const auto drain = [&] {
        while (!failed && raw->bytesAvailable() > 0) {
            const qint64 got = raw->read(piece.data(), ReadPieceBytes);
            if (got <= 0)
                break;
            received += got;
            if (received > size) {
                failed = true;
            } else {
                if (save.write(piece.constData(), got) != got)
                    failed = true;
                digest.addData(QByteArrayView(piece.constData(), got));
            }
        }
        if (failed && raw->isRunning())
            raw->abort();
    };
    waitForReply(raw, cancel, drain);
    if (failed || received != size || QString::fromLatin1(digest.result().toHex()) != sha256) {
        discard();
        fail("文件完整性校验失败，请重新保存原任务结果");
    }
    if (!save.flush() || ::fdatasync(save.handle()) != 0) {
        discard();
        fail("文件保存失败，请检查磁盘空间");
    }
    save.close();
    const int folderFd = ::open(QFile::encodeName(workFolder).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const platform::Placement placed = folderFd < 0
        ? platform::Placement::Failed
        : platform::renameNoReplaceAt(folderFd, QFile::encodeName(partName), folderFd, QFile::encodeName(name));
    if (folderFd >= 0)
        ::close(folderFd);
    if (placed != platform::Placement::Placed) {
        save.remove();
        if (placed == platform::Placement::TargetExists)
            fail("结果文件名仅大小写不同，此位置的磁盘无法同时保存，请换一个保存位置");
        fail("文件保存失败，请检查磁盘空间");
    }
}

// Removes the saved files and then the work folder itself, which succeeds once it is empty.
void cleanUp(const QString& workFolder, const QStringList& saved)
{
    QDir folder(workFolder);
    for (const QString& name : saved)
        folder.remove(name);
    // The part file of the download that failed, when it got that far.
    folder.remove(QStringLiteral(".part-%1").arg(saved.size()));
    QDir().rmdir(workFolder);
}

}  // namespace

ResultEntry checkResultEntry(const QJsonObject& file, const QStringList& saved)
{
    ResultEntry entry;
    entry.name = file.value(QLatin1String("name")).toString();
    // On Linux two names that differ only in letter case are two files.
    if (!isValidResultName(entry.name) || saved.contains(entry.name))
        fail("结果文件名无效");
    const QJsonValue sizeValue = file.value(QLatin1String("size"));
    const double size = sizeValue.toDouble(-1);
    entry.sha256 = file.value(QLatin1String("sha256")).toString();
    // The range comes before the conversion, so no value outside qint64 is ever converted.
    if (!sizeValue.isDouble() || !(size >= 1 && size <= double(MaxCloudFileBytes)) || size != double(qint64(size))
        || !matchesWhole(QStringLiteral("[a-f0-9]{64}"), entry.sha256))
        fail("文件校验信息无效");
    entry.size = qint64(size);
    return entry;
}

QString downloadResults(const QString& folder, const QString& jobId, const QJsonArray& files,
                        const CancelFlag& cancel, const CloudHosts& hosts)
{
    if (!matchesWhole(QStringLiteral("[a-f0-9]{32}"), jobId) || files.isEmpty() || files.size() > 2)
        fail("结果信息无效");
    const QString random = QUuid::createUuid().toString(QUuid::Id128);
    const QString key = jobId.left(8) + u'-' + random.left(6);
    const QDir chosen(folder);
    const QString workFolder = chosen.filePath(QStringLiteral(".zoravi-") + key);
    const QString finalFolder = chosen.filePath(QStringLiteral("Zoravi-") + key);
    // mkdir refuses a name that exists, so the work folder is always our own.
    if (folder.isEmpty() || !QFileInfo(folder).isDir() || !QDir().mkdir(workFolder))
        fail("无法创建结果目录");

    QStringList saved;
    try {
        QNetworkAccessManager manager;
        manager.setProxy(QNetworkProxy::NoProxy);
        QList<QJsonObject> entries;
        for (const QJsonValue& value : files)
            entries.append(value.toObject());
        std::stable_sort(entries.begin(), entries.end(), [](const QJsonObject& a, const QJsonObject& b) {
            return a.value(QLatin1String("size")).toDouble() < b.value(QLatin1String("size")).toDouble();
        });
        for (const QJsonObject& entry : entries) {
            downloadFile(manager, entry, workFolder, saved, cancel, hosts);
            saved.append(entry.value(QLatin1String("name")).toString());
        }
        if (cancel->load())
            fail("无法完成结果目录保存");
        const int chosenFd = ::open(QFile::encodeName(folder).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        const platform::Placement placed = chosenFd < 0
            ? platform::Placement::Failed
            : platform::renameNoReplaceAt(chosenFd, QFile::encodeName(QFileInfo(workFolder).fileName()), chosenFd,
                                          QFile::encodeName(QFileInfo(finalFolder).fileName()));
        if (chosenFd >= 0)
            ::close(chosenFd);
        if (placed != platform::Placement::Placed)
            fail("无法完成结果目录保存");
    } catch (...) {
        cleanUp(workFolder, saved);
        throw;
    }
    return finalFolder;
}

}  // namespace zoravi::cloud
