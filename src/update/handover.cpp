/*
 * Decides at process start whether this process goes on, activates a release or gives way to a
 * newer one. With the activation switch, handleStartup goes through waitAndActivate to
 * activateRelease, which writes active.json; other starts go to handOver, which reads it. Both
 * routes take the release from its signed record and start it through openReleaseProgram, whose
 * ProgramFile keeps the hashed descriptor open until the start. The activated program has the
 * recorded revision itself, so its own handOver lets it go on instead of starting it again.
 */
#include "update/handover.h"

#include "platform/detached_process.h"
#include "platform/process_exit_watch.h"
#include "platform/running_sha256.h"
#include "update/release_folder.h"
#include "update/update_paths.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSaveFile>
#include <QTimer>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace zoravi::update {
namespace {

const char* const ActivateSwitch = "--activate-update";

// A release's program, open for reading: the descriptor is what gets started, so the file whose digest was
// checked is the file that runs.
class ProgramFile {
public:
    ProgramFile(QString path, int fd)
        : m_path(std::move(path))
        , m_fd(fd)
    {
    }
    // The source is left with -1 so that its destructor does not close the descriptor that now
    // belongs to this object.
    ProgramFile(ProgramFile&& other) noexcept
        : m_path(std::move(other.m_path))
        , m_fd(std::exchange(other.m_fd, -1))
    {
    }
    ProgramFile(const ProgramFile&) = delete;
    ProgramFile& operator=(const ProgramFile&) = delete;
    ProgramFile& operator=(ProgramFile&&) = delete;
    ~ProgramFile()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    const QString& path() const { return m_path; }
    int fd() const { return m_fd; }

    bool start(const QStringList& arguments) const
    {
        return platform::startDetachedFromFile(m_fd, m_path, arguments, QFileInfo(m_path).absolutePath());
    }

private:
    QString m_path;
    int m_fd = -1;
};

std::optional<ProgramFile> openProgram(const QString& path)
{
    // O_NOFOLLOW refuses a link only in the last path component; links in the folders above it are
    // left to openReleaseProgram's comparison.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return std::nullopt;
    // Owning the descriptor before the fstat test means that the early return below closes it too.
    ProgramFile program(path, fd);
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
        return std::nullopt;
    return program;
}

// A failed read gives an empty text, which cannot equal a 64-digit digest. toHex writes lower
// case, the form parseRelease stores.
QString digestOf(int fd)
{
    const std::optional<QByteArray> digest = platform::RunningSha256::hashDescriptor(fd);
    return digest ? QString::fromLatin1(digest->toHex()) : QString();
}

// The release's program when releaseDir lies inside "releases/", the program inside releaseDir, and the opened
// file's digest equals the record's. Paths compare exactly: Linux paths differ by letter case.
std::optional<ProgramFile> openReleaseProgram(const QString& releaseDir, const Release& release)
{
    const QString canonDir = QFileInfo(releaseDir).canonicalFilePath();
    const QString canonReleases = QFileInfo(releasesFolder()).canonicalFilePath();
    // canonicalFilePath resolves links and is empty for a missing path. The added slash matters:
    // "/u/releases-old/a" begins with "/u/releases" but not with "/u/releases/", and the releases
    // folder itself is refused as well.
    if (canonDir.isEmpty() || canonReleases.isEmpty() || !canonDir.startsWith(canonReleases + u'/'))
        return std::nullopt;
    const QString exe = QFileInfo(releaseDir + u'/' + release.executable).canonicalFilePath();
    // The path is compared after links and ".." are resolved, so an executable entry leading out
    // of the release folder ends here.
    if (exe.isEmpty() || !exe.startsWith(canonDir + u'/'))
        return std::nullopt;
    std::optional<ProgramFile> program = openProgram(exe);
    if (!program)
        return std::nullopt;
    // The opened file must still be the one the checks above saw: a folder on the way swapped for a link since
    // then shows here.
    if (QFile::symLinkTarget(QStringLiteral("/proc/self/fd/%1").arg(program->fd())) != exe)
        return std::nullopt;
    if (digestOf(program->fd()) != release.exeSha256)
        return std::nullopt;
    return program;
}

// Digits only, 1..4294967295: no sign, no blanks, no other base.
std::optional<qint64> processIdArgument(const QString& text)
{
    static const QRegularExpression digits(QRegularExpression::anchoredPattern(QStringLiteral("[0-9]{1,10}")));
    if (!digits.match(text).hasMatch())
        return std::nullopt;
    // Ten digits always fit in 64 bits, so the conversion cannot overflow and the range test
    // decides: 4294967296 passes the pattern but is refused here.
    const qint64 pid = text.toLongLong();
    if (pid <= 0 || pid > 0xffffffffLL)
        return std::nullopt;
    return pid;
}

void waitAndActivate(const QStringList& arguments, const StartupOptions& options)
{
    const std::optional<qint64> pid = processIdArgument(arguments.at(2));
    // Waiting for this very process could only run into the time limit.
    if (!pid || *pid == qint64(::getpid()))
        return;
    // Resolved before the wait, so the folder must already exist; this absolute, link-free path is
    // also what active.json gets as "root".
    const QString dir = QFileInfo(arguments.at(3)).canonicalFilePath();
    if (dir.isEmpty())
        return;
    platform::ProcessExitWatch watch;
    switch (watch.watch(*pid)) {
    case platform::ProcessExitWatch::Start::AlreadyGone:
        activateRelease(dir, options);
        return;
    case platform::ProcessExitWatch::Start::Failed:
        // Without a watch nobody can tell whether the old process is still running, so nothing is
        // activated.
        return;
    case platform::ProcessExitWatch::Start::Watching:
        break;
    }
    // The event loop waits for the old process's end or the limit; nothing polls.
    QEventLoop loop;
    // Tells the two ways out of the loop apart: after a timeout it is still false and the release
    // stays inactive.
    bool ended = false;
    QObject::connect(&watch, &platform::ProcessExitWatch::exited, &loop, [&loop, &ended] {
        ended = true;
        loop.quit();
    });
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    limit.start(options.oldProcessWaitLimit);
    loop.exec();
    if (ended)
        activateRelease(dir, options);
}

bool handOver(const QStringList& arguments, const StartupOptions& options)
{
    const std::optional<QByteArray> json = readSmallFile(activeReleasePath(), MaxReleaseJsonBytes);
    if (!json || !options.key)
        return false;
    const std::optional<ActiveRelease> active = readActiveRelease(*json);
    // Equal revisions stop here too; otherwise a freshly activated release would find its own
    // record and start itself over and over.
    if (!active || active->release.revision <= buildRevision)
        return false;
    // active.json only points: the release itself must carry its signed record, naming the same release.
    const std::optional<Release> verified = verifiedReleaseOf(active->root, *options.key);
    if (!verified || *verified != active->release)
        return false;
    // The program path is dropped and the user's remaining arguments pass on to the newer release.
    return startReleaseProgram(active->root, *verified, arguments.mid(1));
}

bool writeFileAtomically(const QString& path, const QByteArray& bytes)
{
    // QSaveFile writes to a temporary file and replaces the target only in commit, so a failed or
    // short write leaves the old file as it was.
    QSaveFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit();
}

}  // namespace

bool handleStartup(QCoreApplication* app, const QStringList& arguments, const StartupOptions& options)
{
    if (arguments.size() == 4 && arguments.at(1) == QLatin1String(ActivateSwitch)) {
        // Activation may need an event loop, so without an application object nothing is
        // activated, yet the process still has to end.
        if (app)
            waitAndActivate(arguments, options);
        return true;
    }
    // A switch with the wrong number or order of arguments ends the process instead of being taken
    // for an ordinary start.
    if (arguments.contains(QLatin1String(ActivateSwitch)))
        return true;
    return handOver(arguments, options);
}

bool handleStartup(QCoreApplication* app)
{
    return handleStartup(app, QCoreApplication::arguments());
}

bool activateRelease(const QString& dir, const StartupOptions& options)
{
    if (!options.key)
        return false;
    const std::optional<Release> release = verifiedReleaseOf(dir, *options.key);
    // Only the build that is running may activate itself: the revision must be equal, and a newer
    // one is refused as well.
    if (!release || release->revision != buildRevision)
        return false;
    // Opened and hashed before active.json is touched, so a release that fails the check leaves
    // the previous choice alone.
    const std::optional<ProgramFile> program = openReleaseProgram(dir, *release);
    if (!program)
        return false;

    const QString activePath = activeReleasePath();
    // Stays empty when there was no earlier file; after a failed start, that means active.json is
    // removed rather than restored.
    QByteArray backup;
    if (QFile previous(activePath); previous.open(QIODevice::ReadOnly))
        backup = previous.read(MaxReleaseJsonBytes + 1);
    QJsonObject active = releaseJson(*release);
    // releaseJson does not write "root", but readActiveRelease refuses a record without it.
    active.insert(QLatin1String("root"), dir);
    // Recorded before the start, so a failed write ends here with nothing started.
    if (!writeFileAtomically(activePath, QJsonDocument(active).toJson(QJsonDocument::Indented)))
        return false;
    if (program->start({}))
        return true;
    // The release could not run: the previous choice stands.
    if (!backup.isEmpty())
        writeFileAtomically(activePath, backup);
    else
        QFile::remove(activePath);
    return false;
}

QString resolveReleaseExecutable(const QString& releaseDir, const Release& release)
{
    // The descriptor closes on return and only the path is left; startReleaseProgram keeps it open
    // across the start.
    const std::optional<ProgramFile> program = openReleaseProgram(releaseDir, release);
    return program ? program->path() : QString();
}

bool startReleaseProcess(const QString& program, const QStringList& arguments)
{
    const std::optional<ProgramFile> file = openProgram(program);
    return file && file->start(arguments);
}

bool startReleaseProgram(const QString& releaseDir, const Release& release, const QStringList& arguments)
{
    const std::optional<ProgramFile> program = openReleaseProgram(releaseDir, release);
    return program && program->start(arguments);
}

std::optional<ActiveRelease> readActiveRelease(const QByteArray& json)
{
    // parseRelease applies the manifest's rules and ignores the extra "root" field, which is why
    // the same bytes are parsed again for it below.
    std::optional<Release> release = parseRelease(json);
    if (!release)
        return std::nullopt;
    const QJsonValue root = QJsonDocument::fromJson(json).object().value(QLatin1String("root"));
    if (!root.isString() || root.toString().isEmpty())
        return std::nullopt;
    return ActiveRelease { std::move(*release), root.toString() };
}

}  // namespace zoravi::update
