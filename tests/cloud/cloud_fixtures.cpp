/*
 * Produces reproducible test data and runs the cloud code against it. Bytes and pictures depend
 * only on their size and seed, so a test can state their length and hash in advance. For the
 * worker it turns an asynchronous signal into a returned value, and for the service it starts a
 * real HTTP server in the test process. A CloudService must be started before its origin or its
 * calls are used, since the port and the token exist only from then on.
 */
#include "cloud_fixtures.h"

#include "support/continuous_tone.h"
#include "support/hang_guard.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>

namespace zoravi::test {

QByteArray patternBytes(qsizetype size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    // The product wraps at 32 bits. Adding 1 makes seed 0 start at state 1, because an xorshift
    // generator that starts at 0 yields nothing but zeros.
    quint32 state = seed * 2654435761u + 1;
    for (qsizetype i = 0; i < size; ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        bytes[i] = char(state >> 24);
    }
    return bytes;
}

QString writtenFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    // A short write counts as a failure too, so a caller never gets the path of a file known to be
    // incomplete.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return {};
    return path;
}

QString writeTonePng(const QString& path, int width, int height, quint32 seed)
{
    QImage image(width, height, QImage::Format_RGB888);
    for (int y = 0; y < height; ++y)
        fillContinuousTone(y, image.scanLine(y), width, 3, seed);
    return image.save(path, "PNG") ? path : QString();
}

QString hexId(int n)
{
    // Pads on the left with zeros: 255 becomes thirty zeros followed by ff.
    return QString::number(n, 16).rightJustified(32, QLatin1Char('0'));
}

QByteArray sha256Hex(const QByteArray& bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

QJsonObject factsOf(const QString& name, const QByteArray& bytes)
{
    return QJsonObject { { "name", name }, { "size", bytes.size() }, { "sha256", QString::fromLatin1(sha256Hex(bytes)) } };
}

QStringList folderEntries(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

std::optional<cloud::FileResult> runToResult(cloud::Files& files, const std::function<void()>& start, int timeoutMs)
{
    // The spy is connected before the job starts, since the result may already be emitted inside
    // start().
    QSignalSpy finished(&files, &cloud::Files::finished);
    start();
    // Waiting after the signal has already come would wait for a second one and run into the
    // time-out, hence the check for an empty spy first.
    if (finished.isEmpty() && !finished.wait(timeoutMs))
        return std::nullopt;
    return finished.first().first().value<cloud::FileResult>();
}

bool CloudService::start(QString* error)
{
    service::ServiceConfig config;
    config.dataDir = folder.filePath(QStringLiteral("service"));
    // Port 0 lets the system choose a free port, so origin() is meaningful only after listen() has
    // succeeded.
    config.port = 0;
    // The exponent 10 means a cost of 2^10 = 1024, which keeps adding the user quick.
    config.passwordCost.log2N = 10;
    service = std::make_unique<service::HttpService>(config);
    if (!service->open()) {
        *error = service->error();
        return false;
    }
    const std::optional<qint64> id = service->accounts().addUser({ "maker", "a long enough password", "", "", "", 0 },
                                                                 error);
    if (!id)
        return false;
    token = service->accounts().issueAccessToken(*id);
    if (!service->listen()) {
        *error = service->error();
        return false;
    }
    return true;
}

QString CloudService::origin() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(service->port());
}

QJsonObject CloudService::call(const QByteArray& method, const QString& path, const QJsonObject& body, int* status)
{
    QNetworkAccessManager manager;
    QNetworkRequest request(QUrl(origin() + QStringLiteral("/api/desktop-images/") + path));
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    request.setRawHeader("Authorization", "Bearer " + token);
    QNetworkReply* reply = manager.sendCustomRequest(
        request, method, method == "POST" ? QJsonDocument(body).toJson(QJsonDocument::Compact) : QByteArray());
    QSignalSpy finished(reply, &QNetworkReply::finished);
    // The spy is created after the request was sent, so a reply that has already finished is not
    // waited for.
    if (!reply->isFinished())
        finished.wait(zoravi::test::HangGuardMs);
    // Without an HTTP answer the attribute is empty and the status becomes 0; the body then parses
    // to an empty object.
    if (status)
        *status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QJsonObject json = QJsonDocument::fromJson(reply->readAll()).object();
    delete reply;
    return json;
}

}  // namespace zoravi::test
