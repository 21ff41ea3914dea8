// The transfer state file as loadState reads it, and every object in it read as a file descriptor the way the
// service's task lists and the saved sources are read.
#include "fuzz_driver.h"
#include "transfer_fixtures.h"

#include "transfer/payload/file.h"
#include "transfer/payload/state_store.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <cstdlib>

using namespace zoravi;

namespace {

// Built from the same user id that is passed to saveState and loadState, so the bytes written here
// are the ones loadState reads.
QString statePath()
{
    return transfer::stateDirectory(fuzz::storeUserId) + QStringLiteral("/state.json");
}

// A name must be usable as a single path component whatever the JSON held: 1 to 240 UTF-16 units,
// no slash, no "." or "..", and no control character below 0x20.
void checkName(const QString& name)
{
    if (name.isEmpty() || name.size() > 240 || name == QLatin1String(".") || name == QLatin1String("..")
        || name.contains(QLatin1Char('/')))
        std::abort();
    for (const QChar c : name) {
        if (c.unicode() < 0x20)
            std::abort();
    }
}

// Treats each object it meets as a descriptor, whether or not it was meant as one, then goes into
// its members. Arrays use up a level too: the state is depth 0, its "sources" array 1 and a source
// in it 2. Depth 8 is still read, and deeper values are skipped to bound the recursion.
void readDescriptors(const QJsonValue& value, int depth)
{
    if (depth > 8)
        return;
    if (value.isArray()) {
        for (const QJsonValue& item : value.toArray())
            readDescriptors(item, depth + 1);
        return;
    }
    if (!value.isObject())
        return;
    const QJsonObject object = value.toObject();
    const transfer::File file = transfer::File::fromJson(object);
    checkName(file.name);
    // The secret may not be longer than the text it came from. A missing or non-string member
    // counts as length 0, so the secret must then be empty.
    if (file.secret.size() > object.value(QStringLiteral("secret")).toString().size())
        std::abort();
    const transfer::File source = transfer::File::fromSource(object);
    checkName(source.name);
    for (const QJsonValue& member : object)
        readDescriptors(member, depth + 1);
}

}  // namespace

ZORAVI_FUZZ_SEEDS(transfer_state)
{
    fuzz::transferSettingsFolder();
    transfer::File file;
    file.id = QStringLiteral("0123456789abcdef0123456789abcdef");
    file.name = QStringLiteral("印花 sample.tif");
    file.path = QStringLiteral("/home/designer/印花 sample.tif");
    file.size = 123456;
    file.modified = 1700000000;
    file.sha256 = QStringLiteral("9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08");
    // The secret is put in as text after toJson, replacing whatever toJson may have written under
    // that key.
    QJsonObject withSecret = file.toJson();
    withSecret.insert(QStringLiteral("secret"), QStringLiteral("q89cWjZRsCi51vMuIJrDu25qNeURlEd46eAaTJaDt00"));
    // The members cover both written forms, toSource in the list and toJson under the task's id,
    // and a size given as a string where the descriptors have a number.
    const QJsonObject state{{QStringLiteral("sources"), QJsonArray{file.toSource()}},
                            {QStringLiteral("tasks"), QJsonObject{{file.id, withSecret}}},
                            {QStringLiteral("size_text"), QJsonObject{{QStringLiteral("size"), QStringLiteral("42")}}}};
    QList<QByteArray> seeds;
    // If the state cannot be saved, this seed is left out and the bare descriptor below still
    // serves.
    if (transfer::saveState(fuzz::storeUserId, state)) {
        QFile saved(statePath());
        if (saved.open(QIODevice::ReadOnly))
            seeds << saved.readAll();
    }
    seeds << QJsonDocument(withSecret).toJson(QJsonDocument::Compact);
    return seeds;
}

ZORAVI_FUZZ_TARGET(transfer_state)(const std::uint8_t* data, std::size_t size)
{
    fuzz::transferSettingsFolder();
    QFile file(statePath());
    // Truncating clears the previous run's bytes. A file that cannot be opened says nothing about
    // the input, so the run ends quietly.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return 0;
    file.write(reinterpret_cast<const char*>(data), qint64(size));
    // Closing flushes the buffered bytes before loadState opens the file by its path.
    file.close();
    QString setAside;
    const QJsonObject state = transfer::loadState(fuzz::storeUserId, &setAside);
    // A file kept aside must hold exactly the input, and goes again so that runs do not pile them up.
    if (!setAside.isEmpty()) {
        QFile aside(setAside);
        if (!state.isEmpty() || QFile::exists(statePath()) || !aside.open(QIODevice::ReadOnly)
            || aside.readAll() != QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)))
            std::abort();
        aside.close();
        aside.remove();
    }
    // What comes back is nothing or a state with the engine's member types.
    if (!state.isEmpty() && !transfer::isTransferState(state))
        std::abort();
    // An empty state goes through as well, so a descriptor read from an empty object must still
    // come out with a valid name.
    readDescriptors(state, 0);
    return 0;
}
