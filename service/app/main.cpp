// zoravi-service: the local development service. "serve" runs the HTTP APIs; "add-user" creates an account;
// "add-materials" adds a folder of pictures to the material library; "add-release" makes an update package.
#include "service/app/http_service.h"
#include "service/base/crypto_memory.h"
#include "service/jobs/material_library.h"
#include "service/jobs/update_releases.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTextStream>
#include <QTimer>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <iostream>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <termios.h>
#include <utility>
#include <unistd.h>

using namespace zoravi::service;

namespace {

const char* const Usage =
    "Usage: zoravi-service COMMAND [options]\n"
    "\n"
    "Commands:\n"
    "  serve      Run the service: [--listen ADDR:PORT] [--data DIR] [--public-url URL] [--wechat-appid ID]\n"
    "             [--update-key FILE]  FILE: PEM RSA-2048 private key (mode 600) the update manifest is signed with\n"
    "             [--trusted-proxy ADDR]  a reverse proxy in front (repeatable): its X-Real-IP names the client\n"
    "             [--max-connections N]  open HTTP connections in all (default 512)\n"
    "             [--connections-per-client N]  of them per client address (default 128)\n"
    "  add-user   Create an account: NAME [--data DIR] [--phone P] [--email E] [--nickname N] [--balance B]\n"
    "             The password is read without echo from the terminal, or as one line from standard input.\n"
    "  add-materials  Add the pictures of a folder to the material library: FOLDER [--data DIR] [--library NAME]\n"
    "             NAME is the website or library name results show (default: the folder's name).\n"
    "  add-release  Offer a build folder as an update: FOLDER --executable PATH --version V --revision N\n"
    "             [--notes TEXT] [--data DIR]. PATH is the program inside FOLDER, with ImageMagick/policy.xml\n"
    "             beside it; V reads like V2.0, 版本1.0.6 or 2026.12.07 R1.2; N is the build's yyyymmddhhmm.\n"
    "\n"
    "Every command takes --data DIR (default: the service's folder under ~/.local/share) and\n"
    "--database postgresql://[USER@][HOST][:PORT]/DATABASE[?host=SOCKET_FOLDER] to keep the store in PostgreSQL\n"
    "instead of the SQLite file in DIR (the password from PGPASSWORD or ~/.pgpass).\n"
    "--help lists the commands.\n";

// Exit status 2 stands for a wrong command line, while the commands return 1 when the work itself
// fails. The usage text is passed as an argument and not as the format, so a percent sign in it
// would do no harm.
int usageError(const QString& message)
{
    std::fprintf(stderr, "zoravi-service: %s\n\n%s", qPrintable(message), Usage);
    return 2;
}

// One line from standard input; with a terminal, without echo.
std::optional<QString> readSecretLine(const char* prompt)
{
    // Decides both the echo handling and the prompt; piped input gets neither, so scripts see no
    // stray output.
    const bool terminal = isatty(STDIN_FILENO);
    termios saved {};
    if (terminal) {
        // The settings are kept whole and only ECHO is cleared in a copy, so restoring them brings
        // back exactly what the user had.
        tcgetattr(STDIN_FILENO, &saved);
        termios quiet = saved;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        // Only now: what is typed once the prompt shows must not fall to the flush above.
        std::fprintf(stderr, "%s", prompt);
        std::fflush(stderr);
    }
    std::string line;
    const bool got = bool(std::getline(std::cin, line));
    if (terminal) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        // The user's Enter was not echoed either, so the cursor is moved to the next line here.
        std::fprintf(stderr, "\n");
    }
    // Only end of input without any text counts as no line. A last line without a newline is still
    // accepted, and an empty line comes back as an empty string, not as nullopt.
    if (!got && line.empty())
        return std::nullopt;
    // Input piped from a file with CRLF line ends would otherwise carry the carriage return into
    // the password.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return QString::fromStdString(line);
}

// Sets the mode of what an O_PATH descriptor names, through the descriptor itself (no name is looked up again, so
// nothing can be swapped for a link in between).
void setMode(int descriptor, mode_t mode)
{
    ::chmod(("/proc/self/fd/" + QByteArray::number(descriptor)).constData(), mode);
}

// Makes the folder (an O_PATH descriptor, closed here) and everything below it its user's alone (folders 0700, files
// 0600), as the service keeps them, whatever an older service or a hand left looser. Links are never followed, and
// only folders and regular files are changed; what cannot be changed is left as it is.
void closeEntries(int folder, int depth)
{
    // Done before the listing, so that a folder its owner could not read becomes readable first.
    setMode(folder, 0700);
    // An O_PATH descriptor cannot be listed. Opening "." relative to it gives a readable
    // descriptor of the very same folder, without looking its name up again.
    const int readable = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(folder);
    // On success the stream owns readable and closedir() closes it; on failure the descriptor is
    // still ours, hence the close below.
    DIR* listing = readable < 0 ? nullptr : ::fdopendir(readable);
    if (!listing) {
        if (readable >= 0)
            ::close(readable);
        return;
    }
    while (const dirent* entry = ::readdir(listing)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        // With O_PATH and O_NOFOLLOW a link is opened as the link itself, so fstat() reports a
        // link and neither branch below touches it. Pipes and devices are not really opened
        // either, so nothing can block here.
        const int found = ::openat(::dirfd(listing), name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        struct stat info {};
        if (found < 0 || ::fstat(found, &info) != 0) {
            if (found >= 0)
                ::close(found);
            continue;
        }
        // Each level keeps its listing open while it descends, so the limit bounds descriptors as
        // well as recursion. The starting folder is level 0, folders down to level 64 are handled,
        // and anything deeper is closed unchanged.
        if (S_ISDIR(info.st_mode) && depth < 64) {
            // The call takes over found and closes it, which is why the loop continues without
            // reaching the close at its end.
            closeEntries(found, depth + 1);
            continue;
        }
        // The mask includes the setuid, setgid and sticky bits, so 04600 is reset just like 0644.
        // A file already at 0600 is left alone, which spares its change time.
        if (S_ISREG(info.st_mode) && (info.st_mode & 07777) != 0600)
            setMode(found, 0600);
        ::close(found);
    }
    ::closedir(listing);
}

void closeBelow(const QString& path)
{
    // The data folder itself may be a link the user made; what lies below it is taken as it is.
    const int folder = ::open(QFile::encodeName(path).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    // On a first run the folder does not exist yet and there is nothing to do; HttpService::open()
    // makes it later.
    if (folder >= 0)
        closeEntries(folder, 0);
}

// Splits ADDR:PORT and stores both parts in config. Port 0 is allowed and lets the system pick
// one; host names such as localhost are refused, because only literal IP addresses parse.
bool parseListen(const QString& text, ServiceConfig& config)
{
    // The last colon is the separator, since IPv6 addresses contain colons themselves: [::1]:47800
    // gives the host [::1] and the port 47800. A missing colon or an empty host ends here.
    const qsizetype colon = text.lastIndexOf(u':');
    if (colon <= 0)
        return false;
    QString host = text.left(colon);
    // Brackets are dropped as a pair, turning [::1] into ::1, the form setAddress() reads.
    if (host.startsWith(u'[') && host.endsWith(u']'))
        host = host.mid(1, host.size() - 2);
    bool ok = false;
    const uint port = text.mid(colon + 1).toUInt(&ok);
    // The address is stored as a side effect of the last test, so a bad port leaves config
    // untouched.
    if (!ok || port > 65535 || !config.address.setAddress(host))
        return false;
    config.port = quint16(port);
    return true;
}

// Turns the options into its own copy of the configuration, then runs the service until the event
// loop ends. Options are checked before the service is built, so a mistake on the command line
// opens no store.
int serve(const QCommandLineParser& parser, ServiceConfig config)
{
    if (parser.isSet("listen") && !parseListen(parser.value("listen"), config))
        return usageError(QStringLiteral("--listen wants ADDR:PORT, for example 127.0.0.1:47800"));
    for (const QString& proxy : parser.values("trusted-proxy")) {
        QHostAddress address;
        if (!address.setAddress(proxy))
            return usageError(QStringLiteral("--trusted-proxy wants an IP address, for example 127.0.0.1"));
        config.trustedProxies.append(address);
    }
    // Each option is paired with a pointer to the field it sets, so both share one range check. An
    // option that is not given leaves the field's default in place.
    for (const auto& [option, limit] : { std::pair { "max-connections", &config.maxConnections },
                                         std::pair { "connections-per-client", &config.connectionsPerAddress } }) {
        if (!parser.isSet(option))
            continue;
        bool ok = false;
        const int value = parser.value(option).toInt(&ok);
        if (!ok || value < 1 || value > 100'000)
            return usageError(QStringLiteral("--%1 wants a whole number from 1 to 100000").arg(QLatin1String(option)));
        *limit = value;
    }
    // Compared after both options are read, and against defaults too: with the 128 per client that
    // Usage states, --max-connections 100 on its own is refused and needs --connections-per-client
    // beside it.
    if (config.connectionsPerAddress > config.maxConnections)
        return usageError(QStringLiteral("--connections-per-client cannot be more than --max-connections"));
    config.publicUrl = parser.value("public-url");
    config.wechatAppId = parser.value("wechat-appid");
    config.updateKeyFile = parser.value("update-key");
    // One work area per hashing thread stays mapped; a minute without sign-ins returns them.
    keepLargeCryptoBlocks(std::size_t(16) << 20, config.signInThreadCount());
    // Fires only once exec() runs below. It is declared before the service, so the service is
    // destroyed first when serve() returns.
    QTimer releaseCryptoBlocks;
    QObject::connect(&releaseCryptoBlocks, &QTimer::timeout, &releaseIdleCryptoBlocks);
    releaseCryptoBlocks.start(30'000);
    HttpService service(config);
    if (!service.open() || !service.listen()) {
        std::fprintf(stderr, "zoravi-service: %s\n", qPrintable(service.error()));
        return 1;
    }
    // The port comes from the service and not from config, because a configured port of 0 is
    // replaced by the one actually bound, and the service works on its own copy of the
    // configuration.
    std::fprintf(stderr, "zoravi-service: listening on %s:%u, data in %s\n", qPrintable(config.address.toString()),
                 unsigned(service.port()), qPrintable(config.dataDir));
    return QCoreApplication::exec();
}

int addUser(const QCommandLineParser& parser, const ServiceConfig& config)
{
    const QStringList positional = parser.positionalArguments();
    // The command name is itself the first positional argument, so one NAME makes two.
    if (positional.size() != 2)
        return usageError(QStringLiteral("add-user wants exactly one NAME"));
    NewUser user;
    user.username = positional.at(1);
    user.phone = parser.value("phone");
    user.email = parser.value("email");
    user.nickname = parser.value("nickname");
    if (parser.isSet("balance")) {
        bool ok = false;
        user.balance = parser.value("balance").toDouble(&ok);
        if (!ok || !std::isfinite(user.balance))
            return usageError(QStringLiteral("--balance wants a number"));
    }
    // Asked for before the store is opened, so giving up at the prompt leaves no data folder or
    // database behind.
    const std::optional<QString> password = readSecretLine("Password: ");
    if (!password)
        return usageError(QStringLiteral("no password given"));
    // Only someone typing blind has to repeat the password; piped input is a single line, and a
    // second read would find nothing.
    if (isatty(STDIN_FILENO)) {
        const std::optional<QString> again = readSecretLine("Repeat password: ");
        if (!again || *again != *password) {
            std::fprintf(stderr, "zoravi-service: the passwords differ\n");
            return 1;
        }
    }
    user.password = *password;

    // The service is opened but never listens: this command needs the store and the accounts, not
    // the network.
    HttpService service(config);
    if (!service.open()) {
        std::fprintf(stderr, "zoravi-service: %s\n", qPrintable(service.error()));
        return 1;
    }
    QString error;
    const std::optional<qint64> id = service.accounts().addUser(user, &error);
    if (!id) {
        std::fprintf(stderr, "zoravi-service: %s\n", qPrintable(error));
        return 1;
    }
    std::fprintf(stderr, "zoravi-service: added user %s (id %lld)\n", qPrintable(user.username), qlonglong(*id));
    return 0;
}

int addMaterials(const QCommandLineParser& parser, const ServiceConfig& config)
{
    const QStringList positional = parser.positionalArguments();
    if (positional.size() != 2)
        return usageError(QStringLiteral("add-materials wants exactly one FOLDER"));
    HttpService service(config);
    if (!service.open()) {
        std::fprintf(stderr, "zoravi-service: %s\n", qPrintable(service.error()));
        return 1;
    }
    // Works on the store owned by service, which is declared first and so outlives it.
    MaterialLibrary library(service.store());
    // prepare() has to succeed before pictures are added. Either step failing ends in nullopt,
    // with the reason in library.error().
    const std::optional<AddedMaterials> added =
        library.prepare() ? library.addFolder(positional.at(1), parser.value("library")) : std::nullopt;
    if (!added) {
        std::fprintf(stderr, "zoravi-service: %s\n", qPrintable(library.error()));
        return 1;
    }
    // The name is what the user gave (or the folder's) and what results show; the id is only the service's key.
    std::fprintf(stderr, "zoravi-service: added %d pictures to library \"%s\" (%d files skipped)\n", added->added,
                 qPrintable(added->libraryName), added->skipped);
    return 0;
}

// Needs no HttpService: the release is added through the data folder alone, so this command opens
// no store.
int addRelease(const QCommandLineParser& parser, const ServiceConfig& config)
{
    const QStringList positional = parser.positionalArguments();
    if (positional.size() != 2)
        return usageError(QStringLiteral("add-release wants exactly one FOLDER"));
    NewUpdateRelease release;
    release.folder = positional.at(1);
    release.executable = parser.value("executable");
    release.version = parser.value("version");
    release.notes = parser.value("notes");
    // The pattern must match the whole value and takes ASCII digits only, which shuts out signs
    // and spaces that toLongLong() would accept. 202612070930 passes and 2026-12-07 does not. Only
    // the shape is checked, not whether the digits form a real date.
    static const QRegularExpression digits(QRegularExpression::anchoredPattern(QStringLiteral("[0-9]{12}")));
    if (!digits.match(parser.value("revision")).hasMatch())
        return usageError(QStringLiteral("--revision wants the build's 12-digit yyyymmddhhmm revision"));
    // Twelve digits always fit into 64 bits, so the conversion needs no check of its own.
    release.revision = parser.value("revision").toLongLong();
    QString error;
    const std::optional<UpdateRelease> added = UpdateReleases(config.dataDir).add(release, &error);
    if (!added) {
        std::fprintf(stderr, "zoravi-service: %s\n", qPrintable(error));
        return 1;
    }
    std::fprintf(stderr, "zoravi-service: added release %lld (%s, %lld bytes, program SHA-256 %s)\n",
                 qlonglong(added->revision), qPrintable(added->package), qlonglong(added->bytes),
                 qPrintable(added->exeSha256));
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // Everything the service and the programs it runs (ImageMagick) create is its user's alone: 0600 files, 0700
    // folders.
    ::umask(077);
    QCoreApplication application(argc, argv);
    // Has to come before the default data folder is looked up, as Qt builds that path from the
    // application name.
    QCoreApplication::setApplicationName(QStringLiteral("zoravi-service"));

    QCommandLineParser parser;
    // One set of options serves all commands, so an option of another command, such as --phone
    // with serve, parses without complaint and is simply not read.
    parser.addOptions({
        { "data", "Data folder.", "DIR" },
        { "database", "PostgreSQL database of the store.", "URL" },
        { "listen", "Address and port to listen on.", "ADDR:PORT" },
        { "public-url", "Origin under which clients reach this service.", "URL" },
        { "wechat-appid", "WeChat open platform app id for QR sign-in.", "ID" },
        { "trusted-proxy", "Reverse proxy whose X-Real-IP names the client (repeatable).", "ADDR" },
        { "max-connections", "Open HTTP connections in all.", "N" },
        { "connections-per-client", "Open HTTP connections per client address.", "N" },
        { "phone", "Phone number of the new user.", "P" },
        { "email", "E-mail address of the new user.", "E" },
        { "nickname", "Display name of the new user.", "N" },
        { "balance", "Credit balance of the new user.", "B" },
        { "library", "Name of the material library.", "NAME" },
        { "update-key", "PEM private key that signs the update manifest.", "FILE" },
        { "executable", "Path of the program inside the release folder.", "PATH" },
        { "version", "Display version of the release.", "V" },
        { "revision", "Revision of the release's build, yyyymmddhhmm.", "N" },
        { "notes", "Release notes.", "TEXT" },
        { { "h", "help" }, "Show the commands." },
    });
    // parse() is used instead of process(), which would print its own message and exit; this way
    // errors go through usageError() with its status 2.
    if (!parser.parse(QCoreApplication::arguments()))
        return usageError(parser.errorText());
    const QStringList positional = parser.positionalArguments();
    // Help that was asked for goes to standard output with status 0; a missing command prints the
    // same text to standard error with status 2.
    if (parser.isSet("help") || positional.isEmpty()) {
        std::fprintf(positional.isEmpty() && !parser.isSet("help") ? stderr : stdout, "%s", Usage);
        return parser.isSet("help") ? 0 : 2;
    }

    ServiceConfig config;
    // Absolute from here on: the cloud jobs' run folders link the uploads by this path.
    config.dataDir = QDir::cleanPath(QDir(parser.isSet("data") ? parser.value("data")
                                                               : QStandardPaths::writableLocation(
                                                                     QStandardPaths::AppLocalDataLocation))
                                         .absolutePath());
    // Runs for every command and before any store is opened, so files left looser are tightened
    // before they are used.
    closeBelow(config.dataDir);
    config.database = parser.value("database");
    // Tests whether the option was given, not whether it has a value, so an explicitly empty
    // --database is checked as well. An empty answer from databaseUrlProblem() means the URL is
    // acceptable.
    if (parser.isSet("database")) {
        const QString problem = databaseUrlProblem(config.database);
        if (!problem.isEmpty())
            return usageError(problem);
    }
    const QString command = positional.first();
    if (command == QLatin1String("serve")) {
        // Stray words are refused here because the other commands take a positional argument and
        // serve takes none.
        if (positional.size() != 1)
            return usageError(QStringLiteral("serve takes no arguments"));
        return serve(parser, config);
    }
    if (command == QLatin1String("add-user"))
        return addUser(parser, config);
    if (command == QLatin1String("add-materials"))
        return addMaterials(parser, config);
    if (command == QLatin1String("add-release"))
        return addRelease(parser, config);
    return usageError(QStringLiteral("unknown command %1").arg(command));
}
