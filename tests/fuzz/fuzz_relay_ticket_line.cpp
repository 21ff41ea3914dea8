// What the service's relay makes of the bytes a client sends after its TLS handshake, before any lookup: where
// the ticket line ends, when it waits for more, when it refuses, and what it takes from the connection. The first
// input byte picks how many of the bytes have arrived at a first look; the relay looks again when more come.
#include "fuzz_driver.h"

#include "service/relay/relay_server.h"

#include <cstdlib>

using namespace zoravi;

ZORAVI_FUZZ_SEEDS(relay_ticket_line)
{
    // The first byte: how much has arrived at the first look (in steps of 160 bytes).
    return { char(16) + QByteArray("{\"token\":\"abcDEF-_0123\",\"wait_v1\":true}\nDATA"),
             char(5) + QByteArray("{\"wait_v1\":true,\"token\":\"\\u00e9\"}\n"), char(1) + QByteArray("hello\n{}\n"),
             char(0) + QByteArray(service::MaxRelayTicketLine + 2, 'x') };
}

ZORAVI_FUZZ_TARGET(relay_ticket_line)(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    using Status = service::RelayTicketLine::Status;
    const QByteArray bytes(reinterpret_cast<const char*>(data) + 1, qsizetype(size - 1));
    const service::RelayTicketLine whole = service::readRelayTicketLine(bytes);
    const qsizetype end = bytes.indexOf('\n');
    switch (whole.status) {
    case Status::Complete:
        // The line and its feed, nothing after it; the token the ticket parser gives for that line.
        if (end < 0 || whole.length != end + 1 || end > service::MaxRelayTicketLine
            || service::parseRelayTicket(bytes.first(end)) != whole.token)
            std::abort();
        break;
    case Status::Incomplete:
        if (end >= 0 || bytes.size() > service::MaxRelayTicketLine || whole.length != 0)
            std::abort();
        break;
    case Status::Refused:
        if ((end < 0 && bytes.size() <= service::MaxRelayTicketLine)
            || (end >= 0 && end <= service::MaxRelayTicketLine && service::parseRelayTicket(bytes.first(end))))
            std::abort();
        break;
    }
    // A first look at fewer bytes either waits for more or already decides as the whole does.
    const qsizetype arrived = std::min<qsizetype>(bytes.size(), data[0] * 160);
    const service::RelayTicketLine early = service::readRelayTicketLine(bytes.first(arrived));
    if (early.status != Status::Incomplete
        && (early.status != whole.status || early.length != whole.length || early.token != whole.token))
        std::abort();
    return 0;
}
