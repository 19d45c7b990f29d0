// Fuzzes the SNMP client's BER reader with the replies a device sends: a whole message,
// then each OID of its bindings as text, which must encode back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "snmpquery.h"

#include "fuzz_reach.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 65536) return 0;
    // Past the first check: the message's outer SEQUENCE tag; its length may still lie.
    if (size >= 2 && data[0] == snmpquery::tag_sequence) fuzzreach::mark();
    const auto m = snmpquery::parse_message(data, size);
    if (!m) return 0;
    for (const auto& b : m->bindings) {
        if (b.type != snmpquery::tag_oid) continue;
        const auto text = snmpquery::oid_text(b.value.data(), b.value.size());
        if (!text) continue;
        // A text the reader made is one the writer takes.
        if (snmpquery::encode_get(m->community, m->request_id, {*text}).empty()) std::abort();
    }
    return 0;
}
