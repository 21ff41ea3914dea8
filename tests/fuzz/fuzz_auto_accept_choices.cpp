// The stored choice of computers of other accounts whose files are accepted without asking, as it is read back
// from the transfer settings file: whatever the bytes hold, only valid ids come out, at most the saved-connection
// cap of them, and nothing above the settings read cap is read.
#include "fuzz_driver.h"

#include "transfer/pairing/auto_accept_choices.h"
#include "transfer/pairing/saved_connections.h"
#include "transfer/payload/file.h"

#include <cstdlib>

using namespace zoravi;

ZORAVI_FUZZ_SEEDS(auto_accept_choices)
{
    return {
        R"(["aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"])",
        R"(["AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",7,{"id":"cccccccccccccccccccccccccccccccc"},"../x",""])",
        R"({"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa":true})",
    };
}

ZORAVI_FUZZ_TARGET(auto_accept_choices)(const std::uint8_t* data, std::size_t size)
{
    const QByteArray stored = QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
    const QSet<QString> ids = transfer::autoAcceptPeersFromStored(stored);
    if (ids.size() > transfer::maxSavedConnections || (size > 0x40000 && !ids.isEmpty()))
        std::abort();
    for (const QString& id : ids) {
        if (!transfer::isValidId(id))
            std::abort();
    }
    return 0;
}
