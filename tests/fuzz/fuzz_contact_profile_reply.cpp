// The transfer service's answer to the remark sync ("bindings" and "peers"), merged into the saved connections of
// the user beside local changes that wait for upload. Whatever the service sends, the merged list is one the
// stored-list reader takes back whole: at most 300 entries, each with a valid id, no id twice, not this computer,
// and no computer of another account that was not saved here before.
#include "fuzz_driver.h"

#include "transfer/pairing/contact_profiles.h"
#include "transfer/pairing/saved_connections.h"
#include "transfer/payload/file.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <cstdlib>

using namespace zoravi;

namespace {

const QString profileReplyDevice = QStringLiteral("cccccccccccccccccccccccccccccccc");

QString profileReplyId(char c)
{
    return QString(32, QLatin1Char(c));
}

QJsonArray profileReplySaved()
{
    return {
        QJsonObject { { "id", profileReplyId('a') }, { "name", "A机" }, { "label", "样品室" }, { "profile_id", "p1" } },
        QJsonObject { { "id", profileReplyId('b') }, { "name", "B机" }, { "label", "仓库" }, { "external", true } },
        QJsonObject { { "id", profileReplyId('d') }, { "name", "D机" }, { "label", "设计部" } },
        QJsonObject { { "id", profileReplyId('e') }, { "name", "E机" }, { "label", "旧" }, { "profile_id", "p5" },
                      { "hidden", true } },
    };
}

QJsonObject profileReplyPending()
{
    return {
        { profileReplyId('d'), QJsonObject { { "id", profileReplyId('d') }, { "label", "新备注" }, { "hidden", false } } },
        { profileReplyId('f'), QJsonObject { { "id", profileReplyId('f') }, { "label", "F" }, { "profile_id", "p6" } } },
    };
}

}  // namespace

ZORAVI_FUZZ_SEEDS(contact_profile_reply)
{
    const QString a = profileReplyId('a');
    const QString b = profileReplyId('b');
    return {
        zoravi::fuzz::compact(QJsonObject {
            { "self_label", "本机" },
            { "bindings", QJsonObject { { profileReplyId('d'), "p4" } } },
            { "peers", QJsonArray { QJsonObject { { "id", a }, { "name", "A机" }, { "label", "样品" }, { "profile_id", "p1" } },
                                    QJsonObject { { "id", profileReplyId('9') }, { "label", "新" }, { "profile_id", "p9" } },
                                    QJsonObject { { "id", b }, { "external", true }, { "label", "x" }, { "profile_id", "p2" } } } } }),
        zoravi::fuzz::compact(QJsonObject {
            { "peers", QJsonArray { QJsonObject { { "id", profileReplyDevice }, { "label", "自己" } },
                                    QJsonObject { { "id", 7 }, { "label", "数" }, { "profile_id", "p5" } },
                                    QJsonObject { { "label", "无" }, { "profile_id", "p1" } },
                                    QJsonObject { { "id", profileReplyId('7') }, { "external", true } } } } }),
        QByteArray(R"({"bindings":[],"peers":{}})"),
    };
}

ZORAVI_FUZZ_TARGET(contact_profile_reply)(const std::uint8_t* data, std::size_t size)
{
    const QJsonObject reply =
        QJsonDocument::fromJson(QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size))).object();
    const QJsonArray saved = profileReplySaved();
    const QJsonArray merged = transfer::mergeProfileReply(saved, reply, profileReplyPending(), profileReplyDevice);
    if (merged.size() > transfer::maxSavedConnections)
        std::abort();

    // Computers of another account come only from the saved list, or turn up under an id the service's own list
    // just added.
    QSet<QString> known;
    for (const QJsonValue& entry : saved)
        known.insert(entry.toObject().value(QStringLiteral("id")).toString());
    for (const QJsonValue& value : reply.value(QStringLiteral("peers")).toArray()) {
        if (!value.toObject().value(QStringLiteral("external")).toBool())
            known.insert(value.toObject().value(QStringLiteral("id")).toString());
    }

    QSet<QString> ids;
    for (const QJsonValue& value : merged) {
        const QJsonObject entry = value.toObject();
        const QString id = entry.value(QStringLiteral("id")).toString();
        if (!value.isObject() || !transfer::isValidId(id) || ids.contains(id) || id == profileReplyDevice)
            std::abort();
        if (entry.value(QStringLiteral("external")).toBool() && !known.contains(id))
            std::abort();
        ids.insert(id);
    }
    // Stored and read back, the list is the same.
    const QByteArray stored = QJsonDocument(merged).toJson(QJsonDocument::Compact);
    if (stored.size() <= transfer::maxStoredSettingsValue && transfer::connectionsFromStored(stored) != merged)
        std::abort();
    return 0;
}
