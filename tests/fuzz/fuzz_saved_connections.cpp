// The stored pairing values of the transfer settings file, as they are read back: the saved connections of a user
// and the remark sync's state. Whatever the bytes hold, the list keeps at most 300 entries, each with a valid id,
// and nothing above the cap is read.
#include "fuzz_driver.h"

#include "transfer/pairing/contact_profiles.h"
#include "transfer/pairing/saved_connections.h"
#include "transfer/payload/file.h"

#include <cstdlib>

using namespace zoravi;

ZORAVI_FUZZ_SEEDS(saved_connections)
{
    return {
        R"([{"id":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","name":"B机","label":"样品室","external":true,"profile_id":"p1"}])",
        R"([{"id":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"},{"id":1},7,{"id":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb","hidden":true}])",
        R"({"self":"本机","self_dirty":true,"pending":{"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa":{"label":"x","hidden":true}}})",
    };
}

ZORAVI_FUZZ_TARGET(saved_connections)(const std::uint8_t* data, std::size_t size)
{
    const QByteArray stored = QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
    const QJsonArray list = transfer::connectionsFromStored(stored);
    if (list.size() > transfer::maxSavedConnections || (size > 0x40000 && !list.isEmpty()))
        std::abort();
    for (const QJsonValue& entry : list) {
        if (!transfer::isValidId(entry.toObject().value(QStringLiteral("id")).toString()))
            std::abort();
    }
    const transfer::ContactProfileState state = transfer::profileStateFromStored(stored);
    if (size > 0x40000 && !state.isEmpty())
        std::abort();
    return 0;
}
