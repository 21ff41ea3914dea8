#include "platform/data_protection.h"

#include "platform/aead.h"
#include "platform/secure_random.h"
#include "platform/write_all.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtEndian>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zoravi::platform {
namespace {

constexpr char Magic[4] = { 'Z', 'V', 'D', 'P' };
constexpr quint8 Version = 1;
constexpr int MaxDescription = 1024;
constexpr int HeaderFixed = 4 + 1 + 2;
const char* const KeyFileName = "user.key";

// A key held only as long as one call needs it.
class KeyBytes {
public:
    KeyBytes() : m_bytes(aead::KeySize, '\0') { }
    ~KeyBytes() { cleanse(m_bytes); }
    KeyBytes(const KeyBytes&) = delete;
    KeyBytes& operator=(const KeyBytes&) = delete;
    char* data() { return m_bytes.data(); }
    QByteArrayView view() const { return m_bytes; }

private:
    QByteArray m_bytes;
};

bool privateTo(const struct stat& info, mode_t type)
{
    return (info.st_mode & S_IFMT) == type && info.st_uid == geteuid() && (info.st_mode & 077) == 0;
}

// Creates the folder (0700, parents as usual) when missing, and accepts it only when it is a real folder of ours
// that nobody else can enter. An existing folder with wider rights is refused rather than repaired.
bool ensurePrivateFolder(const QString& folder)
{
    const QByteArray path = QFile::encodeName(QDir::cleanPath(QDir(folder).absolutePath()));
    struct stat info {};
    if (lstat(path.constData(), &info) != 0) {
        if (errno != ENOENT || !QDir().mkpath(QFileInfo(QString::fromLocal8Bit(path)).absolutePath()))
            return false;
        if (mkdir(path.constData(), 0700) != 0 && errno != EEXIST)
            return false;
        if (lstat(path.constData(), &info) != 0)
            return false;
    }
    return privateTo(info, S_IFDIR);
}

bool readAll(int fd, char* data, qsizetype size)
{
    qsizetype done = 0;
    while (done < size) {
        const ssize_t got = ::read(fd, data + done, std::size_t(size - done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        done += got;
    }
    return true;
}

enum class KeyRead { Read, Missing, Unusable, Failed };

// Reads the key when the file exists and is private to us: exactly KeySize bytes, a regular file, mode 0600 or
// narrower. A link, a widened mode or a wrong size is Unusable; an error of the system is Failed.
KeyRead readKey(const QByteArray& path, KeyBytes& key)
{
    const int fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? KeyRead::Missing : errno == ELOOP ? KeyRead::Unusable : KeyRead::Failed;
    struct stat info {};
    KeyRead result = KeyRead::Failed;
    if (fstat(fd, &info) == 0) {
        if (!privateTo(info, S_IFREG) || info.st_size != aead::KeySize)
            result = KeyRead::Unusable;
        else if (readAll(fd, key.data(), aead::KeySize))
            result = KeyRead::Read;
    }
    ::close(fd);
    return result;
}

// Writes a fresh key into a temporary file made with O_EXCL and mode 0600 from the start (mkostemp), then links
// it under the final name, which fails when another process got there first: its key is then used. The key file
// is never visible half-written and never changes once it exists.
bool createKey(const QByteArray& folder, const QByteArray& path)
{
    QByteArray pattern = folder + "/.user.key-XXXXXX";
    const int fd = mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    KeyBytes fresh;
    bool ok = fillSecureRandom(fresh.data(), aead::KeySize) && writeAllFd(fd, fresh.data(), aead::KeySize)
        && fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (ok && ::link(pattern.constData(), path.constData()) != 0 && errno != EEXIST)
        ok = false;
    ::unlink(pattern.constData());
    return ok;
}

bool loadKey(const QString& keyFolder, bool create, KeyBytes& key)
{
    if (!ensurePrivateFolder(keyFolder))
        return false;
    const QByteArray folder = QFile::encodeName(QDir::cleanPath(QDir(keyFolder).absolutePath()));
    const QByteArray path = folder + '/' + KeyFileName;
    const KeyRead read = readKey(path, key);
    if (read == KeyRead::Read)
        return true;
    if (read != KeyRead::Missing || !create || !createKey(folder, path))
        return false;
    return readKey(path, key) == KeyRead::Read;
}

QByteArray header(QByteArrayView description)
{
    QByteArray bytes(Magic, sizeof Magic);
    bytes.append(char(Version));
    const quint16 length = qToBigEndian(quint16(description.size()));
    bytes.append(reinterpret_cast<const char*>(&length), 2);
    bytes.append(description.data(), description.size());
    return bytes;
}

QByteArray keyPath(const QString& keyFolder)
{
    return QFile::encodeName(QDir::cleanPath(QDir(keyFolder).absolutePath())) + '/' + KeyFileName;
}

}  // namespace

bool removeUnusableKey(const QString& keyFolder)
{
    if (!ensurePrivateFolder(keyFolder))
        return false;
    const QByteArray path = keyPath(keyFolder);
    KeyBytes key;
    return readKey(path, key) == KeyRead::Unusable && ::unlink(path.constData()) == 0;
}

QByteArray protectData(QByteArrayView data, QByteArrayView description, QByteArrayView entropy,
                       const QString& keyFolder)
{
    if (description.size() > MaxDescription)
        return {};
    KeyBytes key;
    if (!loadKey(keyFolder, true, key))
        return {};
    const QByteArray head = header(description);
    const QByteArray nonce = secureRandomBytes(aead::NonceSize);
    if (nonce.size() != aead::NonceSize)
        return {};
    const QByteArray sealed = aead::seal(key.view(), nonce, data, head + entropy.toByteArray());
    if (sealed.isEmpty())
        return {};
    return head + nonce + sealed;
}

QByteArray unprotectData(QByteArrayView blob, QByteArrayView entropy, const QString& keyFolder)
{
    if (blob.size() < HeaderFixed || QByteArrayView(blob.data(), 4) != QByteArrayView(Magic, 4)
        || quint8(blob[4]) != Version)
        return {};
    const int descriptionSize = qFromBigEndian<quint16>(blob.data() + 5);
    if (descriptionSize > MaxDescription
        || blob.size() < HeaderFixed + descriptionSize + aead::NonceSize + aead::TagSize)
        return {};
    KeyBytes key;
    if (!loadKey(keyFolder, false, key))
        return {};
    const qsizetype headSize = HeaderFixed + descriptionSize;
    const QByteArrayView head = blob.first(headSize);
    const QByteArrayView nonce = blob.sliced(headSize, aead::NonceSize);
    const QByteArrayView sealed = blob.sliced(headSize + aead::NonceSize);
    std::optional<QByteArray> plain = aead::open(key.view(), nonce, sealed, head.toByteArray() + entropy.toByteArray());
    return plain ? *plain : QByteArray();
}

}  // namespace zoravi::platform
